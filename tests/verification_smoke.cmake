# zr_verify_gui_live_capture_smoke: its settings and statistics, the program
# on a simulated instrument of the test process with the instrument's and the
# USB module's faults, and one whole run of the program itself.
if(TARGET zr_verify_gui_live_capture_smoke_core AND TARGET ftd2xx_standin)
  # Runs the program's tag stream reader thread: also under ThreadSanitizer.
  qarn_add_gtest(test_verification_smoke
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/verification/smoke/test_smoke_options.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/verification/smoke/test_smoke_device.cpp
    LIBS zr_verify_gui_live_capture_smoke_core qarn_sim_socket_server
    LABELS threads)
  set_target_properties(test_verification_smoke PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/verification_smoke)
  add_dependencies(test_verification_smoke ftd2xx_standin)
  add_custom_command(TARGET test_verification_smoke POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:test_verification_smoke>/libftd2xx.so)

  # The program as it is started, over the stand-in FTDI run-time library
  # with its own simulated instrument: a passing run whose key=value report
  # shows no tag lost and no time-stamp out of order, and no file written.
  add_test(NAME zr_verify_gui_live_capture_smoke_run
    COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=$<TARGET_FILE:zr_verify_gui_live_capture_smoke_in_build_tree>
      -DTREE=${CMAKE_CURRENT_BINARY_DIR}/verification_smoke/run
      -P ${CMAKE_CURRENT_SOURCE_DIR}/verification/smoke/run_smoke.cmake)
endif()
