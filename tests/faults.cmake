# The fault table: the library's main entry points walked through every
# fault of the simulated instrument, with the outcome each one documents.
# The instrument lives in this process and serves the stand-in FTDI
# run-time library beside the program over a local socket, so the test
# switches its faults, reads its ground truth and unplugs its module.
qarn_add_gtest(test_faults
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults/test_fault_table.cpp
  LIBS qarn_timing qarn_sim_socket_server
  LABELS threads)
qarn_place_beside_ftdi_standin(test_faults ${CMAKE_CURRENT_BINARY_DIR}/faults)
