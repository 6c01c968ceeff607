# Time-tag tab: the intake in ns per tag, one refresh at 100,000 bins.
qarn_add_bench(bench_timetag ${CMAKE_CURRENT_SOURCE_DIR}/bench_timetag.cpp)
target_link_libraries(bench_timetag PRIVATE qarn_gui_timetag)
