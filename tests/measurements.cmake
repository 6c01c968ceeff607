# Input configuration in physical units, count and coincidence measurements
# and their software gates. The gate logic runs on a scripted tag source;
# the rest against the simulated instrument: on a pseudo-terminal (in a
# folder of its own, out of reach of any FTDI run-time library), and through
# the stand-in FTDI library for the software measurements, whose tag stream
# runs over USB only.
qarn_add_gtest(test_measurement_gates
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurements/test_gates.cpp
  LIBS qarn_timing_internal)

qarn_add_gtest(test_measurements_serial
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/measurements/test_input_config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/measurements/test_instrument_measurements.cpp
  LIBS qarn_timing_internal qarn_sim_pty)
set_target_properties(test_measurements_serial PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/measurements_serial)

qarn_add_gtest(test_software_measurements
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurements/test_software_measurements.cpp
  LIBS qarn_timing_internal qarn_sim_socket_server
  LABELS threads)
qarn_place_beside_ftdi_standin(test_software_measurements ${CMAKE_CURRENT_BINARY_DIR}/measurements_usb)
