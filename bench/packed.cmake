# Packed-delta decoding: locked throughput, first lock, feeds that never align.
qarn_add_bench(bench_packed ${CMAKE_CURRENT_SOURCE_DIR}/bench_packed.cpp)
