# The experiment-tab framework: the measurement log, the tab base with its
# toolbar, settings and plot lending, and the test tools for every tab
# (FakeShell, tab_sandbox). Offscreen unless a test says otherwise.

# The log writes on its own std::thread and runs no event loop: it also runs
# under ThreadSanitizer.
qarn_add_qtest(test_measurement_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_measurement_log.cpp
  LIBS qarn_gui_experiment
  LABELS threads)
