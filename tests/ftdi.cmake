# FTDI USB FIFO transport: run-time binding, device list and claim files, the
# stream reader, EEPROM set-up and port cycle. The executables live in a
# folder of their own, so that no run-time library placed beside other
# programs is found beside them.
set(QARN_FTDI_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/ftdi)

qarn_add_gtest(test_ftdi_rules
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/test_ftdi_rules.cpp
  LIBS qarn_timing_internal)
set_target_properties(test_ftdi_rules PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR})

# A libftd2xx.so that writes down every D2XX call and passes it on to the
# stand-in; the transport test and its helper find it through their run path.
add_library(qarn_d2xx_recorder SHARED ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/d2xx_recorder.cpp)
set_target_properties(qarn_d2xx_recorder PROPERTIES
  OUTPUT_NAME ftd2xx
  LIBRARY_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR}/recorder
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(qarn_d2xx_recorder PRIVATE ${PROJECT_SOURCE_DIR}/library)
target_link_libraries(qarn_d2xx_recorder PRIVATE ${CMAKE_DL_LIBS})

# Holds a module's claim, or the module itself, from another process.
add_executable(ftdi_holder ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/ftdi_holder.cpp)
target_link_libraries(ftdi_holder PRIVATE qarn_timing_internal)
set_target_properties(ftdi_holder PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR}
  BUILD_RPATH ${QARN_FTDI_TEST_DIR}/recorder)

qarn_add_gtest(test_ftdi_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/test_ftdi_transport.cpp
  LIBS qarn_timing_internal)
set_target_properties(test_ftdi_transport PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR}
  BUILD_RPATH ${QARN_FTDI_TEST_DIR}/recorder)
target_compile_definitions(test_ftdi_transport PRIVATE
  QARN_FTD2XX_STANDIN="$<TARGET_FILE:ftd2xx_standin>"
  QARN_FTDI_HOLDER="$<TARGET_FILE:ftdi_holder>")
add_dependencies(test_ftdi_transport qarn_d2xx_recorder ftdi_holder ftd2xx_standin)
# The run path is not consulted when a sanitizer runtime makes the dlopen
# call; the loader path is.
set_tests_properties(test_ftdi_transport PROPERTIES
  ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${QARN_FTDI_TEST_DIR}/recorder")

# Loads whichever libqarn_timing the test puts on its loader path.
add_executable(ftdi_runtime_probe ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/ftdi_runtime_probe.cpp)
target_link_libraries(ftdi_runtime_probe PRIVATE qarn_timing)
set_target_properties(ftdi_runtime_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR}
  SKIP_BUILD_RPATH TRUE)

qarn_add_gtest(test_ftdi_runtime
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ftdi/test_ftdi_runtime.cpp)
set_target_properties(test_ftdi_runtime PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_FTDI_TEST_DIR})
target_compile_definitions(test_ftdi_runtime PRIVATE
  QARN_FTDI_PROBE="$<TARGET_FILE:ftdi_runtime_probe>"
  QARN_TIMING_LIBRARY="$<TARGET_FILE:qarn_timing>"
  QARN_TIMING_SONAME="$<TARGET_SONAME_FILE_NAME:qarn_timing>"
  QARN_FTD2XX_STANDIN="$<TARGET_FILE:ftd2xx_standin>"
  QARN_FTD2XX_STANDIN_NO_OPTIONAL="$<TARGET_FILE:ftd2xx_standin_no_optional>"
  QARN_FTD2XX_STANDIN_NO_CYCLE_PORT="$<TARGET_FILE:ftd2xx_standin_no_cycle_port>"
  QARN_FTD2XX_STANDIN_NO_SET_BIT_MODE="$<TARGET_FILE:ftd2xx_standin_no_set_bit_mode>")
add_dependencies(test_ftdi_runtime ftdi_runtime_probe qarn_timing ftd2xx_standin ftd2xx_standin_no_optional
  ftd2xx_standin_no_cycle_port ftd2xx_standin_no_set_bit_mode)
