# The main window's experiment orchestration and its configuration file
# (offscreen; the controller's operations recorded, no instrument).
qarn_add_qtest(test_shell_experiments
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_experiments.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_add_qtest(test_shell_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_config.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)

# Experiments on the simulated instrument (the stand-in FTDI library beside
# the test) under its own X display; screenshots go to
# <build>/tests/shell_gallery.
set(QARN_SHELL_EXPERIMENTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_experiments)
qarn_add_qtest(test_shell_experiments_device XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_experiments_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_SHELL_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery")
set_target_properties(test_shell_experiments_device PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QARN_SHELL_EXPERIMENTS_DIR})
add_dependencies(test_shell_experiments_device ftd2xx_standin)
add_custom_command(TARGET test_shell_experiments_device POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin> ${QARN_SHELL_EXPERIMENTS_DIR}/libftd2xx.so)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shell_gallery)
