# The experiment-tab framework: the measurement log, the tab base with its
# toolbar, settings and plot lending, and the test tools for every tab
# (FakeShell, tab_sandbox). Offscreen unless a test says otherwise.

# The log writes on its own std::thread and runs no event loop: it also runs
# under ThreadSanitizer.
qarn_add_qtest(test_measurement_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_measurement_log.cpp
  LIBS qarn_gui_experiment
  LABELS threads)

# Test equipment for the framework and every concrete tab: a minimal tab, the
# FakeShell that drives a tab as the main window does, the split-view stand-in
# and dialogs that open nothing.
add_library(qarn_tab_test_tools STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_tab.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_tab.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_shell.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_dialogs.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/split_view_standin.hpp)
set_target_properties(qarn_tab_test_tools PROPERTIES AUTOMOC ON)
target_include_directories(qarn_tab_test_tools PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tabs ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qarn_tab_test_tools PUBLIC qarn_gui_experiment Qt6::Test)

qarn_add_qtest(test_experiment_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_experiment_tab.cpp
  LIBS qarn_tab_test_tools)
