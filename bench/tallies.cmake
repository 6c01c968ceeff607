# What the tabs count on the capture's thread, per tag of a pass.
qarn_add_bench(bench_tallies ${CMAKE_CURRENT_SOURCE_DIR}/bench_tallies.cpp)
target_link_libraries(bench_tallies PRIVATE qarn_gui_coincidence_engine qarn_gui_multicorrelation)
