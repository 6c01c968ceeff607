# The desktop program's device controller: QtTest suites without widgets or
# a display, on instruments of the stand-in FTDI run-time library beside the
# programs (found as the program's neighbour) and on pseudo-terminals. They
# link the library's static archive for its serial-port seam. All run in the
# ThreadSanitizer pass too (label "threads"): the controller hands work
# between threads through std::mutex besides Qt, so TSan sees the order;
# Qt's own internals are suppressed (support/tsan_qt.supp says why).
set(QARN_CONTROLLER_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/controller)

function(qarn_add_controller_test name)
  qarn_add_qtest(${name}
    SOURCES ${ARGN}
    LIBS qarn_gui_controller qarn_timing_internal qarn_sim_pty qarn_sim_socket_server
    LABELS threads
    ENV "TSAN_OPTIONS=halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/tsan_qt.supp")
  qarn_place_beside_ftdi_standin(${name} ${QARN_CONTROLLER_TEST_DIR})
endfunction()

qarn_add_controller_test(test_controller_core
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_core.cpp)

qarn_add_controller_test(test_controller_discovery
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_discovery.cpp)

# The headless driver, built with the tests and never installed; beside the
# suites, so it finds the stand-in as its neighbour too.
add_executable(controller_demo ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_demo.cpp)
target_link_libraries(controller_demo PRIVATE qarn_gui_controller qarn_timing qarn_qt_threads_at_exit)
target_include_directories(controller_demo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
qarn_place_beside_ftdi_standin(controller_demo ${QARN_CONTROLLER_TEST_DIR})
add_test(NAME controller_demo_scan
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:controller_demo> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/controller_demo_scan
          -DARGS=scan "-DEXPECT=Found 1 customer USB device\\(s\\)\\."
          -P ${CMAKE_CURRENT_SOURCE_DIR}/controller/run_demo.cmake)
add_test(NAME controller_demo_list
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:controller_demo> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/controller_demo_list
          -DARGS=list "-DEXPECT=ftdi://FT1  QARN-TDC-FT1"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/controller/run_demo.cmake)
add_test(NAME controller_demo_open
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:controller_demo> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/controller_demo_open
          "-DARGS=open;ftdi://FT1" "-DEXPECT=Opened QARN-TDC-FT1.No saved calibration for FT1\\."
          -P ${CMAKE_CURRENT_SOURCE_DIR}/controller/run_demo.cmake)

qarn_add_controller_test(test_controller_open
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_open.cpp)
set_tests_properties(controller_demo_scan controller_demo_list controller_demo_open PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

qarn_add_controller_test(test_controller_calibration
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_calibration.cpp)
