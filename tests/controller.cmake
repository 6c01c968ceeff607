# The desktop program's device controller: QtTest suites without widgets or
# a display, on instruments of the stand-in FTDI run-time library beside the
# programs (found as the program's neighbour) and on pseudo-terminals. They
# link the library's static archive for its serial-port seam. All run in the
# ThreadSanitizer pass too (label "threads").
set(QARN_CONTROLLER_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/controller)

function(qarn_add_controller_test name)
  qarn_add_qtest(${name}
    SOURCES ${ARGN}
    LIBS qarn_gui_controller qarn_timing_internal qarn_sim_pty qarn_sim_socket_server
    LABELS threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_CONTROLLER_TEST_DIR})
  add_dependencies(${name} ftd2xx_standin)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            ${QARN_CONTROLLER_TEST_DIR}/libftd2xx.so)
endfunction()

qarn_add_controller_test(test_controller_core
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_core.cpp)
