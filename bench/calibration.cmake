# The library's calibration run and upload on the simulated instrument,
# through the stand-in FTDI run-time library beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_calibration bench_calibration.cpp)
  target_link_libraries(bench_calibration PRIVATE qarn_sim_socket_server qarn_sim_pty)
  set_target_properties(bench_calibration PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/calibration)
  add_dependencies(bench_calibration ftd2xx_standin)
  add_custom_command(TARGET bench_calibration POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:bench_calibration>/libftd2xx.so)
endif()
