# Correlation engine: pairing, offsets, segments, sampling, accidental level,
# peak and decay fits.
qarn_add_gtest(test_correlation
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_engine.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_g2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_fits.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_reduction.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_display.cpp
  LIBS qarn_gui_correlation qarn_timing)

# The tab around the engine, offscreen, driven through the FakeShell.
qarn_add_qtest(test_correlation_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_correlation_tab.cpp
  LIBS qarn_gui_correlation_tab qarn_tab_test_tools)

# The tab in a real window under Xvfb with a 2 ns correlated pair
# (tab_sandbox, tests/tabs.cmake).
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_correlation_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab correlation --rate 200000 --inputs 2
          --pairs 0.5 --delay 2000 --jitter 20 --seconds 2
          --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_correlation.png)
set_tests_properties(tab_sandbox_correlation_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")
