# The tag stream and capture to file end to end at the USB FIFO's rate, on
# instruments of this process behind the stand-in FTDI run-time library
# beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_tagstream ${CMAKE_CURRENT_SOURCE_DIR}/bench_tagstream.cpp)
  target_link_libraries(bench_tagstream PRIVATE qarn_sim_socket_server)
  qarn_place_beside_ftdi_standin(bench_tagstream ${CMAKE_CURRENT_BINARY_DIR}/tagstream)
endif()
