# The desktop program as users meet it: the real main window on the
# simulated instrument (the stand-in FTDI library beside each test), under
# its own X display (tests/desktop/desktop_fixture.hpp). Screenshots go to
# <build>/tests/desktop_gallery, kept as the run's artefacts.
set(QARN_DESKTOP_DIR ${CMAKE_CURRENT_BINARY_DIR}/desktop)
set(QARN_DESKTOP_GALLERY_DIR ${CMAKE_CURRENT_BINARY_DIR}/desktop_gallery)
file(MAKE_DIRECTORY ${QARN_DESKTOP_GALLERY_DIR})

# qarn_add_desktop_test(name SOURCES .. [LIBS ..] [LABELS ..] [ENV ..]):
# one XVFB test program in <build>/tests/desktop with the stand-in
# libftd2xx.so beside it.
function(qarn_add_desktop_test name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  qarn_add_qtest(${name} XVFB
    SOURCES ${D_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_fixture.hpp
    LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal ${D_LIBS}
    LABELS ${D_LABELS}
    ENV "QARN_DESKTOP_GALLERY_DIR=${QARN_DESKTOP_GALLERY_DIR};${D_ENV}")
  qarn_place_beside_ftdi_standin(${name} ${QARN_DESKTOP_DIR})
endfunction()

# Every kind of experiment live: connect from the setup page, create each
# kind, Play, and check what the charts and texts show.
qarn_add_desktop_test(test_desktop_experiments
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/test_desktop_experiments.cpp)

# Running experiments as users handle them: pause, resume, reset, join, the
# split view, six tabs through a configuration file, measurement logs, a
# recording read by the stream-file check, the cable pulled mid-capture.
qarn_add_desktop_test(test_desktop_workflows
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/test_desktop_workflows.cpp)
# The stream-file check as users run it, built with its source-tree root in
# the build tree, so that its "latest" copies stay there.
add_executable(zr_verify_stream_file_xcorr_desktop ${PROJECT_SOURCE_DIR}/verification/stream_file_xcorr/main.cpp)
target_link_libraries(zr_verify_stream_file_xcorr_desktop PRIVATE zr_verify_stream_file_xcorr_core)
target_compile_definitions(zr_verify_stream_file_xcorr_desktop PRIVATE
  QARN_VERIFICATION_SOURCE_ROOT="${CMAKE_CURRENT_BINARY_DIR}/desktop_verification/project/source/tree")
target_compile_definitions(test_desktop_workflows PRIVATE
  QARN_VERIFY_STREAM_FILE_XCORR="$<TARGET_FILE:zr_verify_stream_file_xcorr_desktop>")
add_dependencies(test_desktop_workflows zr_verify_stream_file_xcorr_desktop)

# Six tabs on one fast stream with a recording while the window is held:
# the display back-pressure, bounded memory, a complete recording and the
# tags left out shown by every counting tab.
qarn_add_desktop_test(test_desktop_backpressure
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/test_desktop_backpressure.cpp)

# A second program as the relay client of the first on loopback: both
# programs' correlation tabs show the simulated pair delay at the same lag.
qarn_add_desktop_test(test_desktop_relay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/test_desktop_relay.cpp)

# Each of these runs the simulated instrument at up to a million tags a
# second and a window that draws them; side by side on a small machine
# under a sanitizer they starve each other's capture threads, and the tag
# queue overflows. They take turns, and each counts as two of ctest's jobs
# (on a two-core machine it runs alone).
set_tests_properties(test_desktop_experiments test_desktop_workflows test_desktop_backpressure test_desktop_relay
  PROPERTIES RESOURCE_LOCK qarn_desktop_window PROCESSORS 2)

# The window keeps answering while every kind of device task runs with the
# whole process pinned to one CPU (Qt's global pool then has one thread),
# drawn off screen. Pinned, it needs one of ctest's jobs; it takes turns
# with the tests above so that their million tags a second do not share
# its CPU. tools/soak-one-cpu.sh runs it in a real window as a one-minute
# soak.
qarn_add_qtest(test_desktop_one_cpu
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/test_desktop_one_cpu.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_fixture.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_place_beside_ftdi_standin(test_desktop_one_cpu ${QARN_DESKTOP_DIR})
set_tests_properties(test_desktop_one_cpu PROPERTIES RESOURCE_LOCK qarn_desktop_window)
