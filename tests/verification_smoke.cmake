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
  qarn_place_beside_ftdi_standin(test_verification_smoke ${CMAKE_CURRENT_BINARY_DIR}/verification_smoke)

  # Its help runs nothing: not even the instrument is looked for.
  qarn_add_help_test(zr_verify_gui_live_capture_smoke_help zr_verify_gui_live_capture_smoke
    "Captures tags live from an instrument" capture_s=0 --help)

  # The program as it is started, over the stand-in FTDI run-time library
  # with its own simulated instrument: a passing run whose key=value report
  # shows no tag lost and no time-stamp out of order, and no file written.
  add_test(NAME zr_verify_gui_live_capture_smoke_run
    COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=$<TARGET_FILE:zr_verify_gui_live_capture_smoke_in_build_tree>
      -DTREE=${CMAKE_CURRENT_BINARY_DIR}/verification_smoke/run
      -P ${CMAKE_CURRENT_SOURCE_DIR}/verification/smoke/run_smoke.cmake)
endif()
