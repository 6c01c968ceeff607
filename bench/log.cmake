# The measurement log: flushed rows and plot snapshots on the GUI thread.
qarn_add_bench(bench_log ${CMAKE_CURRENT_SOURCE_DIR}/bench_log.cpp)
target_link_libraries(bench_log PRIVATE qarn_gui_experiment)
