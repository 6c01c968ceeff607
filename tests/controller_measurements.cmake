# Counting through the device controller.
#
# test_tag_coincidence_gates drives the software coincidence gates without a
# device. test_controller_measurements runs the hardware counter and
# coincidence measurements and the software coincidence measurement on a
# simulated instrument of this process behind the stand-in FTDI run-time
# library. test_measurement_loops_threads runs the measurement loops on plain
# threads, without an event loop, for ThreadSanitizer.
qarn_add_gtest(test_tag_coincidence_gates
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_tag_coincidence_gates.cpp
  LIBS qarn_gui_tag_coincidence)

qarn_add_qtest(test_controller_measurements
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_measurements.cpp
  LIBS qarn_gui_controller qarn_timing_internal qarn_sim_pty qarn_sim_socket_server)
set_target_properties(test_controller_measurements PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_CONTROLLER_TEST_DIR})
add_dependencies(test_controller_measurements ftd2xx_standin)
add_custom_command(TARGET test_controller_measurements POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
          ${QARN_CONTROLLER_TEST_DIR}/libftd2xx.so)

qarn_add_controller_test(test_measurement_loops_threads
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_measurement_loops_threads.cpp)
