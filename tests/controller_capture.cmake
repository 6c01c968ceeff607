# Time-tag captures through the device controller, on the controller's bench
# (instruments of this process behind the stand-in FTDI run-time library).
qarn_add_controller_test(test_controller_capture
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_capture.cpp)
