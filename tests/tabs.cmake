# The experiment-tab framework: the measurement log, the tab base with its
# toolbar, settings and plot lending, and the test tools for every tab
# (FakeShell, tab_sandbox). Offscreen unless a test says otherwise.

# The log writes on its own std::thread; the test runs no event loop and no
# thread of Qt's, so it also runs under ThreadSanitizer.
qarn_add_gtest(test_measurement_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_measurement_log.cpp
  LIBS qarn_gui_experiment
  LABELS threads)

# Test equipment for the framework and every concrete tab: a minimal tab, the
# FakeShell that drives a tab as the main window does, the split-view stand-in,
# dialogs that open nothing and a counter of paint events.
add_library(qarn_tab_test_tools STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_tab.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_tab.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_shell.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/fake_dialogs.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/split_view_standin.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tabs/paint_counter.hpp)
set_target_properties(qarn_tab_test_tools PROPERTIES AUTOMOC ON)
target_include_directories(qarn_tab_test_tools PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tabs ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qarn_tab_test_tools PUBLIC qarn_gui_experiment Qt6::Test)

qarn_add_qtest(test_experiment_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_experiment_tab.cpp
  LIBS qarn_tab_test_tools)

# tab_sandbox: one tab in a window, fed by synthetic tags (see its header).
# The smoke run opens the fake tab under Xvfb and saves what it shows.
add_executable(tab_sandbox ${CMAKE_CURRENT_SOURCE_DIR}/tabs/tab_sandbox.cpp)
target_link_libraries(tab_sandbox PRIVATE qarn_qt_threads_at_exit qarn_tab_test_tools qarn_gui_frequency qarn_gui_correlation_tab
  qarn_gui_timetag qarn_gui_coincidence)
find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
add_test(NAME tab_sandbox_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab fake --seconds 1.5
          --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_fake.png)
set_tests_properties(tab_sandbox_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# Counter tab: its arithmetic without widgets, and the tab offscreen through
# the FakeShell.
qarn_add_gtest(test_counter_model
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_counter_model.cpp
  LIBS qarn_gui_counter)
qarn_add_qtest(test_counter_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_counter_tab.cpp
  LIBS qarn_tab_test_tools qarn_gui_counter)
target_link_libraries(tab_sandbox PRIVATE qarn_gui_counter)
add_test(NAME tab_sandbox_counter_xvfb
  COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:tab_sandbox> --tab counter --seconds 1.5
          --screenshot ${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_counter.png)
set_tests_properties(tab_sandbox_counter_xvfb PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home;XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/tab_sandbox_home/config;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# The counter tab in the program on the simulated instrument (the stand-in
# FTDI library beside the test), under its own X display.
set(QARN_COUNTER_DEVICE_DIR ${CMAKE_CURRENT_BINARY_DIR}/counter_device)
qarn_add_qtest(test_counter_device XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_counter_device.cpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_place_beside_ftdi_standin(test_counter_device ${QARN_COUNTER_DEVICE_DIR})

# Tags the capture left out before display, as each counting tab shows them.
qarn_add_qtest(test_tags_left_out
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_tags_left_out.cpp
  LIBS qarn_tab_test_tools qarn_gui_counter qarn_gui_coincidence qarn_gui_timetag qarn_gui_multicorrelation)

# Redraws of every tab kind repaint what changed, not the settings around it.
qarn_add_qtest(test_tab_repaints
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_tab_repaints.cpp
  LIBS qarn_tab_test_tools qarn_gui_counter qarn_gui_coincidence qarn_gui_timetag qarn_gui_correlation_tab
       qarn_gui_multicorrelation qarn_gui_frequency)

# Every tab's frame from the framework's layout pieces, and the differences
# each tab keeps (view toolbars, captions, scrolling settings).
qarn_add_qtest(test_tab_layout
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tabs/test_tab_layout.cpp
  LIBS qarn_tab_test_tools qarn_gui_counter qarn_gui_coincidence qarn_gui_timetag qarn_gui_correlation_tab
       qarn_gui_multicorrelation qarn_gui_frequency)
