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
