# The desktop program's soak (tests/soak/soak_desktop.cpp): the real main
# window under its own X display on the simulated instrument near the USB
# link's full rate, its instrument model in a child process. Equipment,
# never installed; speed figures come from longer runs by hand (see
# bench/README.md). The CTest entry runs every case for a few seconds to
# show that the soak runs, measures and reads back a complete recording; it
# judges no speed. Label "soak": the plain stage only (tools/run-tests.sh).
set(QARN_SOAK_DIR ${CMAKE_CURRENT_BINARY_DIR}/soak)
add_executable(qarn_soak_desktop ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak_desktop.cpp)
target_link_libraries(qarn_soak_desktop PRIVATE Qt6::Test qarn_gui_mainwindow qarn_gui_controller
  qarn_timing_internal qarn_sim_socket_server)
target_include_directories(qarn_soak_desktop PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(qarn_soak_desktop PROPERTIES AUTOMOC ON)
# The soak measures the plain build only; a sanitizer build, which runs
# every test but this one (tools/run-tests.sh), does not build it.
if(QARN_SANITIZE)
  set_target_properties(qarn_soak_desktop PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
qarn_place_beside_ftdi_standin(qarn_soak_desktop ${QARN_SOAK_DIR})
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
# Eight cases of 4 s: about 30 s of soak, at 1 MHz per input. The model
# runs lazily inside the program (--in-process): on a busy 2-core machine a
# model in its own process is starved and loses stream bytes, which would
# leave the recording check nothing to judge; the lazy model loses none, so
# every gap in a recording is the program's.
add_test(NAME qarn_soak_desktop
  COMMAND ${QARN_XVFB_RUN} -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:qarn_soak_desktop>
          --seconds 4 --rate-hz 1000000 --in-process --shots ${CMAKE_CURRENT_BINARY_DIR}/shell_gallery)
set_tests_properties(qarn_soak_desktop PROPERTIES LABELS soak
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=")
