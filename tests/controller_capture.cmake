# Time-tag captures through the device controller, on the controller's bench
# (instruments of this process behind the stand-in FTDI run-time library).
#
# test_controller_capture drives whole captures: their threads meet through
# Qt's thread pool, futures and event loop, which ThreadSanitizer cannot see
# (Qt is not instrumented), so it stays out of the ThreadSanitizer pass and
# runs plain and under AddressSanitizer. test_capture_loop_threads drives the
# capture loop on a plain thread, without an event loop, where its reader,
# loop and writer threads meet only through the standard library: that one
# runs under ThreadSanitizer too.
qarn_add_qtest(test_controller_capture
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_capture.cpp
  LIBS qarn_gui_controller qarn_timing_internal qarn_sim_pty qarn_sim_socket_server)
set_target_properties(test_controller_capture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_CONTROLLER_TEST_DIR})
add_dependencies(test_controller_capture ftd2xx_standin)

qarn_add_controller_test(test_capture_loop_threads
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_capture_loop_threads.cpp)
add_custom_command(TARGET test_controller_capture POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
          ${QARN_CONTROLLER_TEST_DIR}/libftd2xx.so)
