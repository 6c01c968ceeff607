# Coincidence counting: the software counter as plain code.
qarn_add_gtest(test_coincidence_counter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_counter.cpp
  LIBS qarn_gui_coincidence_counter qarn_timing)

# The tab's counting side as plain code: gates on tag time across batches,
# hardware samples, the engine rule and log rows.
qarn_add_gtest(test_coincidence_engine
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_engine.cpp
  LIBS qarn_gui_coincidence_engine)

qarn_add_qtest(test_coincidence_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_tab.cpp
  LIBS qarn_gui_coincidence qarn_tab_test_tools)

# The tab in a real window under Xvfb, counting correlated synthetic pairs
# from the tags (tab_sandbox, tests/tabs.cmake): six bars and the trace.
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_coincidence_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab coincidence --rate 50000 --pairs 0.3
          --delay 2000 --jitter 200 --seconds 2
          --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_coincidence.png)
set_tests_properties(tab_sandbox_coincidence_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# Both engines on one simulated instrument through the device controller:
# the instrument's coincidence samples and the tab counting the captured
# tags see the same pair rate. Beside the controller's suites, so the
# program finds the stand-in FTDI run-time library as its neighbour.
qarn_add_qtest(test_coincidence_sim
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_sim.cpp
  LIBS qarn_gui_coincidence qarn_gui_controller qarn_timing_internal qarn_sim_socket_server)
qarn_place_beside_ftdi_standin(test_coincidence_sim ${CMAKE_CURRENT_BINARY_DIR}/controller)
target_include_directories(test_coincidence_sim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/controller)
