# The fault table: the library's main entry points walked through every
# fault of the simulated instrument, with the outcome each one documents.
# The instrument lives in this process and serves the stand-in FTDI
# run-time library beside the program over a local socket, so the test
# switches its faults, reads its ground truth and unplugs its module.
qarn_add_gtest(test_faults
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/faults/test_fault_table.cpp
  LIBS qarn_timing qarn_sim_socket_server
  LABELS threads)
set_target_properties(test_faults PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/faults)
add_dependencies(test_faults ftd2xx_standin)
add_custom_command(TARGET test_faults POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
          $<TARGET_FILE_DIR:test_faults>/libftd2xx.so)
