# The end-to-end stream benchmarks' check of what a host delivered against
# the simulated instrument's record (bench/stream_check.hpp), fed streams
# with planted losses.
qarn_add_gtest(test_stream_check
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/test_stream_check.cpp)
target_include_directories(test_stream_check PRIVATE ${PROJECT_SOURCE_DIR}/bench)
