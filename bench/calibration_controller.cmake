# The desktop program's calibration through its device controller on the
# simulated instrument, through the stand-in FTDI run-time library beside
# the program.
if(TARGET ftd2xx_standin AND TARGET qarn_gui_controller)
  qarn_add_bench(bench_calibration_controller bench_calibration_controller.cpp)
  target_link_libraries(bench_calibration_controller PRIVATE qarn_gui_controller qarn_sim_socket_server qarn_sim_pty)
  set_target_properties(bench_calibration_controller PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/calibration_controller)
  add_dependencies(bench_calibration_controller ftd2xx_standin)
  add_custom_command(TARGET bench_calibration_controller POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:bench_calibration_controller>/libftd2xx.so)
endif()
