# Counting through the device controller.
#
# test_tag_coincidence_gates drives the software coincidence gates without a
# device. test_controller_measurements runs the hardware counter and
# coincidence measurements and the software coincidence measurement on a
# simulated instrument of this process behind the stand-in FTDI run-time
# library; it runs in the ThreadSanitizer pass with Qt's own internals
# suppressed, as the controller's other suites. test_measurement_loops_threads
# runs the measurement loops on plain threads, without an event loop, where
# only the standard library hands work between threads.
qarn_add_gtest(test_tag_coincidence_gates
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_tag_coincidence_gates.cpp
  LIBS qarn_gui_tag_coincidence)

qarn_add_controller_test(test_controller_measurements
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_measurements.cpp)

qarn_add_controller_test(test_measurement_loops_threads
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_measurement_loops_threads.cpp)
