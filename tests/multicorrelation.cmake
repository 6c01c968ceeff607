# Multi-correlation engine: pairing, bins, data reduction, gates and traces,
# offset fit; and the tab offscreen through the FakeShell.
qarn_add_gtest(test_multicorrelation
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/multicorrelation/test_engine.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/multicorrelation/test_gates.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/multicorrelation/test_offsets.cpp
  LIBS qarn_gui_multicorrelation)

qarn_add_qtest(test_multicorrelation_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/multicorrelation/test_multicorrelation_tab.cpp
  LIBS qarn_gui_multicorrelation qarn_tab_test_tools)

# tab_sandbox is defined by tests/tabs.cmake, which is read after this file.
cmake_language(DEFER CALL target_link_libraries tab_sandbox PRIVATE qarn_gui_multicorrelation)

# The tab in a real window under Xvfb with four periodic inputs, so that all
# six pairs show a peak.
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_multicorrelation_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab multicorrelation --rate 100000 --periodic
          --seconds 2 --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_multicorrelation.png)
set_tests_properties(tab_sandbox_multicorrelation_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")
