# Coincidence counting and cross-correlation throughput.
qarn_add_bench(bench_analysis ${CMAKE_CURRENT_SOURCE_DIR}/bench_analysis.cpp)
