# Reading stream capture files and tag files back.
qarn_add_bench(bench_files ${CMAKE_CURRENT_SOURCE_DIR}/bench_files.cpp)
