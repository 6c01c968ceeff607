# The library's calibration run and upload on the simulated instrument,
# through the stand-in FTDI run-time library beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_calibration bench_calibration.cpp)
  target_link_libraries(bench_calibration PRIVATE qarn_sim_socket_server qarn_sim_pty)
  qarn_place_beside_ftdi_standin(bench_calibration ${CMAKE_CURRENT_BINARY_DIR}/calibration)
endif()
