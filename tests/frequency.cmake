# Frequency tab: the engine as plain code, the tab offscreen.
qarn_add_gtest(test_frequency_engine
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frequency/test_frequency_engine.cpp
  LIBS qarn_gui_frequency_engine)

# The engine on the simulated instrument's stream (a drifting periodic input).
qarn_add_gtest(test_frequency_sim
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frequency/test_frequency_sim.cpp
  LIBS qarn_gui_frequency_engine qarn_sim_model qarn_timing)

qarn_add_qtest(test_frequency_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frequency/test_frequency_tab.cpp
  LIBS qarn_gui_frequency qarn_tab_test_tools)

# The tab in a real window under Xvfb on a periodic synthetic source
# (tab_sandbox, tests/tabs.cmake).
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_frequency_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab frequency --periodic --inputs 1
          --rate 1000000 --seconds 2 --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_frequency.png)
set_tests_properties(tab_sandbox_frequency_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")
