# Device link: serial port, device object and the device handle.
qarn_add_gtest(test_device_link
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/device/test_serial_port.cpp
  LIBS qarn_timing_internal)

qarn_add_gtest(test_command_link
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device/test_command_link.cpp
  LIBS qarn_timing_internal qarn_sim_pty)
