# Sustained USB stream rate through the library from the simulated
# instrument, with the stand-in FTDI run-time library beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_streams ${CMAKE_CURRENT_SOURCE_DIR}/bench_streams.cpp)
  qarn_place_beside_ftdi_standin(bench_streams ${CMAKE_CURRENT_BINARY_DIR}/streams)
endif()
