# The stand-in FTDI D2XX run-time library, loaded as the library loads it.
add_executable(ftdi_standin_probe ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/probe_main.cpp)
target_include_directories(ftdi_standin_probe PRIVATE ${PROJECT_SOURCE_DIR}/library)
target_link_libraries(ftdi_standin_probe PRIVATE ${CMAKE_DL_LIBS})

qarn_add_gtest(test_ftdi_standin
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/standin_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/test_device_list.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/test_data_path.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/test_eeprom_cycle.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/test_faults.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_standin/test_attach.cpp
  LIBS qarn_sim_model qarn_sim_socket_server ${CMAKE_DL_LIBS}
  LABELS threads)
target_include_directories(test_ftdi_standin PRIVATE ${PROJECT_SOURCE_DIR}/library)
target_compile_definitions(test_ftdi_standin PRIVATE
  QARN_FTD2XX_STANDIN="$<TARGET_FILE:ftd2xx_standin>"
  QARN_FTDI_PROBE="$<TARGET_FILE:ftdi_standin_probe>")
add_dependencies(test_ftdi_standin ftd2xx_standin ftdi_standin_probe)
target_compile_definitions(test_ftdi_standin PRIVATE QARN_INSTRUMENT_SIM="$<TARGET_FILE:qarn_instrument_sim>")
add_dependencies(test_ftdi_standin qarn_instrument_sim)
