# Time-tag tab: the binning as plain code, the tab offscreen.
qarn_add_gtest(test_timetag_bins
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timetag/test_timetag_bins.cpp
  LIBS qarn_gui_timetag_bins qarn_timing)

qarn_add_qtest(test_timetag_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timetag/test_timetag_tab.cpp
  LIBS qarn_gui_timetag qarn_tab_test_tools)

# The tab in a real window under Xvfb on the synthetic source (tab_sandbox,
# tests/tabs.cmake); it fails when the plot got no data.
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_timetags_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab timetags --rate 20000 --inputs 4
          --seconds 2 --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_timetags.png)
set_tests_properties(tab_sandbox_timetags_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# The tab on a simulated instrument through the device controller, recording
# on: shown rates against the simulator's. Beside the controller's suites,
# so the program finds the stand-in FTDI run-time library as its neighbour.
qarn_add_qtest(test_timetag_sim
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timetag/test_timetag_sim.cpp
  LIBS qarn_gui_timetag qarn_gui_controller qarn_timing_internal qarn_sim_socket_server)
qarn_place_beside_ftdi_standin(test_timetag_sim ${CMAKE_CURRENT_BINARY_DIR}/controller)
target_include_directories(test_timetag_sim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/controller)
