# The desktop program's calibration through its device controller on the
# simulated instrument, through the stand-in FTDI run-time library beside
# the program.
if(TARGET ftd2xx_standin AND TARGET qarn_gui_controller)
  qarn_add_bench(bench_calibration_controller bench_calibration_controller.cpp)
  target_link_libraries(bench_calibration_controller PRIVATE qarn_gui_controller qarn_sim_socket_server qarn_sim_pty)
  qarn_place_beside_ftdi_standin(bench_calibration_controller ${CMAKE_CURRENT_BINARY_DIR}/calibration_controller)
endif()
