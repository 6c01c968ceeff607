# Coincidence tab: software counting in ns per tag, and the cost of one
# published gate at kept histories of 100 to 360,000 gates.
qarn_add_bench(bench_coincidence ${CMAKE_CURRENT_SOURCE_DIR}/bench_coincidence.cpp)
target_link_libraries(bench_coincidence PRIVATE qarn_gui_coincidence)
