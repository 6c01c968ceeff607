# Device operations: identity and reference clock, counters and hardware
# coincidences, measurement streams, input DACs, delay lines and the
# calibration source, against the simulated instrument.
qarn_add_gtest(test_device_ops
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/device_ops/test_identity_clock.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/device_ops/test_counters.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/device_ops/test_measurement_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/device_ops/test_front_end.cpp
  LIBS qarn_timing_internal qarn_sim_pty
  LABELS threads)

# The USB command bridge, through the stand-in FTDI run-time library, placed
# beside the test in a folder of its own (found as the program's neighbour:
# a run path would not do, since a sanitizer's dlopen interceptor hides the
# caller's run path).
qarn_add_gtest(test_device_ops_ftdi
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_ops/test_ftdi_bridge.cpp
  LIBS qarn_timing_internal qarn_sim_socket_server
  LABELS threads)
qarn_place_beside_ftdi_standin(test_device_ops_ftdi ${CMAKE_CURRENT_BINARY_DIR}/device_ops_ftdi)
