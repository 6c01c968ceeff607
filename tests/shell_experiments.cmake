# The main window's experiment orchestration and its configuration file
# (offscreen; the controller's operations recorded, no instrument).
qarn_add_qtest(test_shell_experiments
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_experiments.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow $<TARGET_NAME_IF_EXISTS:qarn_gui_counter> qarn_gui_controller qarn_timing_internal)
qarn_add_qtest(test_shell_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_config.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow $<TARGET_NAME_IF_EXISTS:qarn_gui_counter> qarn_gui_controller qarn_timing_internal)
