# The program shell's widgets: offscreen QtTest programs, each isolated by
# tests/shell/shell_fixture.hpp (private HOME, TMPDIR and XDG_CONFIG_HOME),
# and a gallery under its own Xvfb display that saves screenshots.
qarn_add_qtest(test_shell_tabs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_detachable_tabs.cpp
  LIBS qarn_gui_shell)
qarn_add_qtest(test_shell_banner
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_hero_banner.cpp
  LIBS qarn_gui_shell)
qarn_add_qtest(test_shell_setup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_setup_page.cpp
  LIBS qarn_gui_shell)
# Screenshots go to <build>/tests/shell_gallery.
qarn_add_qtest(test_shell_gallery XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_gallery.cpp
  LIBS qarn_gui_shell
  ENV "QARN_SHELL_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery")

# Every theme's pixels (offscreen, the program's style): glyph and check-box
# contrast, disabled controls, the banner, the "+" button, chart scheme
# colours; one picture of the six tabs per theme in <build>/tests/themes_gallery.
qarn_add_qtest(test_shell_themes
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_themes.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/pixel_measures.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_THEMES_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/themes_gallery")
# What a user must read at the default window size in every theme: spin
# box arrows, tool-bar actions, chart titles and legends, text contrast and
# cut labels, measured from pixels and widget rectangles (offscreen); every
# tab while capturing, per theme, in <build>/tests/legibility_gallery.
qarn_add_qtest(test_shell_legibility
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_legibility.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/pixel_measures.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_LEGIBILITY_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/legibility_gallery")

# The main window, its themes and the program's start-up (offscreen).
# The window's archives call the library through the controller; its static
# archive keeps the link free of the shared library's order.
qarn_add_qtest(test_shell_window
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_main_window.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_add_qtest(test_shell_startup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_startup.cpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
# Connecting, closing and the clock flags, with the controller's signals
# emitted by the test.
qarn_add_qtest(test_shell_connection
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_connection.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)

# The program itself: its help, and an unknown option that ends it before a
# window exists (the window makes the configuration folder; none may appear).
add_test(NAME qarn_timing_gui_command_line
  COMMAND ${CMAKE_COMMAND}
    -DPROGRAM=$<TARGET_FILE:qarn_timing_gui>
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/qarn_timing_gui_command_line
    -P ${CMAKE_CURRENT_SOURCE_DIR}/shell/run_command_line.cmake)
set_tests_properties(qarn_timing_gui_command_line PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")

# The main window on the simulated instrument: the program's stand-in FTDI
# library beside the test, as for the controller's suites.
set(QARN_SHELL_DEVICE_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_device)
qarn_add_qtest(test_shell_window_device
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_main_window_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_place_beside_ftdi_standin(test_shell_window_device ${QARN_SHELL_DEVICE_DIR})

# Connecting from the main window to simulated instruments (stand-in FTDI
# library beside the test, and qarn_instrument_sim on pseudo-terminals),
# under its own X display; screenshots go to <build>/tests/shell_gallery.
set(QARN_SHELL_CONNECTION_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_connection)
qarn_add_qtest(test_shell_connection_device XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_connection_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_SHELL_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery")
target_compile_definitions(test_shell_connection_device PRIVATE
  QARN_INSTRUMENT_SIM="$<TARGET_FILE:qarn_instrument_sim>")
qarn_place_beside_ftdi_standin(test_shell_connection_device ${QARN_SHELL_CONNECTION_DIR})
add_dependencies(test_shell_connection_device qarn_instrument_sim)

# The program itself under its own Xvfb display, screenshot by ImageMagick's
# import into <build>/tests/shell_gallery/program_start.png.
find_program(QARN_IMAGEMAGICK_IMPORT import REQUIRED)
qarn_add_qtest(test_shell_program XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_program_xvfb.cpp
  LIBS qarn_gui_shell
  ENV "QARN_SHELL_PROGRAM_SHOT=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery/program_start.png")
target_compile_definitions(test_shell_program PRIVATE QARN_PROGRAM_PATH="$<TARGET_FILE:qarn_timing_gui>")
add_dependencies(test_shell_program qarn_timing_gui)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shell_gallery)

# The split view, the calibration, developer and relay dialogs (offscreen).
qarn_add_qtest(test_shell_split
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_split.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_add_qtest(test_shell_calibration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_calibration.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_add_qtest(test_shell_relay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_relay.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)

# Calibration from the main window on the stand-in's module, under its own
# X display; screenshots go to <build>/tests/shell_gallery.
set(QARN_SHELL_CALIBRATION_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_calibration)
qarn_add_qtest(test_shell_calibration_device XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_calibration_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_SHELL_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery")
qarn_place_beside_ftdi_standin(test_shell_calibration_device ${QARN_SHELL_CALIBRATION_DIR})
qarn_add_qtest(test_shell_split_xvfb XVFB
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_split_xvfb.cpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal
  ENV "QARN_SHELL_GALLERY_DIR=${CMAKE_CURRENT_BINARY_DIR}/shell_gallery")

# Two instances end to end: A (a child process with its own folders and
# simulator configuration) shares the stand-in's module, B relays from it.
set(QARN_SHELL_RELAY_DIR ${CMAKE_CURRENT_BINARY_DIR}/shell_relay)
qarn_add_qtest(test_shell_relay_device
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/test_shell_relay_device.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/main_window_access.hpp
  LIBS qarn_gui_mainwindow qarn_gui_controller qarn_timing_internal)
qarn_place_beside_ftdi_standin(test_shell_relay_device ${QARN_SHELL_RELAY_DIR})
