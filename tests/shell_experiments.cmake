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
qarn_place_beside_ftdi_standin(test_shell_experiments_device ${QARN_SHELL_EXPERIMENTS_DIR})
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shell_gallery)

# Every tab while it captures from the simulated instrument, in every theme
# at the default window size, under its own X display (dialog buttons get
# the platform theme's icons there): no label cut; one picture per tab and
# theme in <build>/tests/legibility_gallery.
set(QARN_SHELL_LEGIBILITY_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_legibility)
qarn_add_qtest(test_shell_legibility_device XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_legibility_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/pixel_measures.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_LEGIBILITY_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/legibility_gallery")
qarn_place_beside_ftdi_standin(test_shell_legibility_device ${QARN_SHELL_LEGIBILITY_DIR})
