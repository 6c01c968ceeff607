# The simulated instrument itself: firmware model, stream generator, faults
# and the serial front end.
qarn_add_gtest(test_sim OPTIMIZED
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_sim_commands.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_sim_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_sim_faults.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_sim_pty.cpp
  LIBS qarn_sim_pty qarn_timing_client
  LABELS threads)
target_compile_definitions(test_sim PRIVATE QARN_INSTRUMENT_SIM="$<TARGET_FILE:qarn_instrument_sim>")
add_dependencies(test_sim qarn_instrument_sim)

# A one-shot software count through the library and the stand-in FTDI
# run-time library, against the configured rates of a simulated instrument
# served by this test program.
if(TARGET ftd2xx_standin)
  qarn_add_gtest(test_sim_software_counts
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_sim_software_counts.cpp
    LIBS qarn_timing qarn_sim_socket_server
    LABELS threads)
  qarn_place_beside_ftdi_standin(test_sim_software_counts ${CMAKE_CURRENT_BINARY_DIR}/sim_software_counts)
endif()
