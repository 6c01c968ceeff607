# Time-tag captures through the device controller, on the controller's bench
# (instruments of this process behind the stand-in FTDI run-time library).
#
# test_controller_capture drives whole captures: their threads meet through
# Qt's thread pool, futures and event loop, which ThreadSanitizer cannot see
# (Qt is not instrumented), so it stays out of the ThreadSanitizer pass and
# runs plain and under AddressSanitizer. test_capture_loop_threads drives the
# capture loop on a plain thread, without an event loop, where its reader,
# loop and writer threads meet only through the standard library: that one
# runs under ThreadSanitizer too.
qarn_add_qtest(test_controller_capture
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_controller_capture.cpp
  LIBS qarn_gui_controller qarn_timing_internal qarn_sim_pty qarn_sim_socket_server)
qarn_place_beside_ftdi_standin(test_controller_capture ${QARN_CONTROLLER_TEST_DIR})

qarn_add_controller_test(test_capture_loop_threads
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_capture_loop_threads.cpp)

# The headless driver's capture: two seconds recorded, nothing dropped.
set(QARN_DEMO_CAPTURE_WORK ${CMAKE_CURRENT_BINARY_DIR}/controller_demo_capture)
add_test(NAME controller_demo_capture
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:controller_demo> -DWORK=${QARN_DEMO_CAPTURE_WORK}
          "-DARGS=capture$<SEMICOLON>--seconds$<SEMICOLON>2$<SEMICOLON>--record$<SEMICOLON>${QARN_DEMO_CAPTURE_WORK}/rec"
          "-DEXPECT=tags/s = [1-9][0-9]*\ndropped = 0\nRecording: ${QARN_DEMO_CAPTURE_WORK}/rec/capture_[0-9_]+\\.qntime"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/controller/run_demo.cmake)
set_tests_properties(controller_demo_capture PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# Every counting tab fed by one capture whose display leaves passes out,
# against a count of the whole recorded stream. Widgets (offscreen) and a
# capture through Qt's pool: not in the ThreadSanitizer pass.
qarn_add_qtest(test_counting_whole_stream
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/controller_bench.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/capture_support.hpp
    ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_counting_whole_stream.cpp
  LIBS qarn_gui_controller qarn_gui_counter qarn_gui_coincidence qarn_gui_timetag qarn_gui_multicorrelation
       qarn_timing_internal qarn_sim_pty qarn_sim_socket_server)
qarn_place_beside_ftdi_standin(test_counting_whole_stream ${QARN_CONTROLLER_TEST_DIR})

# The tallies the capture feeds on its thread while the tabs steer and read
# them on theirs: plain threads, in the ThreadSanitizer pass.
qarn_add_qtest(test_stream_tallies
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/controller/test_stream_tallies.cpp
  LIBS qarn_gui_coincidence_engine qarn_gui_multicorrelation
  LABELS threads
  ENV "TSAN_OPTIONS=halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/tsan_qt.supp")
