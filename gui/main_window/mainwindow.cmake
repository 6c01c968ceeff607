# The main window with its themes, the wheel filter, the command line and
# the experiment factory; and the desktop program `qarn_timing_gui` built
# from them. The program's compiled-in resources (its icon) are part of the
# program's own sources, so no static archive can drop them.
add_library(qarn_gui_mainwindow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandLine.hpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigFile.hpp
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentFactory.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindow.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CalibrationView.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowCalibration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowDeveloper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowExperiments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowRelay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowText.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MainWindowThemes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReferenceClockSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReferenceClockSettings.hpp
  ${CMAKE_CURRENT_LIST_DIR}/SplitView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SplitView.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Themes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Themes.hpp
  ${CMAKE_CURRENT_LIST_DIR}/WheelGuard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WheelGuard.hpp)
target_include_directories(qarn_gui_mainwindow PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_mainwindow PUBLIC
  qarn_gui_shell qarn_gui_controller qarn_gui_experiment qarn_gui_chart
  qarn_gui_correlation_tab qarn_gui_frequency qarn_gui_timetag qarn_gui_coincidence qarn_gui_counter
  Qt6::Core Qt6::Gui Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_mainwindow)

# The program's sources, also built into the tests' twin of the program
# (tests/shell.cmake), which runs beside the stand-in FTDI library.
set(QARN_GUI_PROGRAM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../resources/program.qrc
  CACHE INTERNAL "")
set(QARN_GUI_PROGRAM_VERSION ${PROJECT_VERSION} CACHE INTERNAL "")

function(qarn_add_gui_program name)
  add_executable(${name} ${QARN_GUI_PROGRAM_SOURCES})
  target_link_libraries(${name} PRIVATE qarn_gui_mainwindow qarn_gui qarn_timing)
  # CMake puts the shared library in front of the area archives that call
  # it; with the toolchain's default --as-needed it would be dropped before
  # their members are pulled in.
  target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
  target_compile_definitions(${name} PRIVATE QARN_PROGRAM_VERSION="${QARN_GUI_PROGRAM_VERSION}")
  set_target_properties(${name} PROPERTIES AUTORCC ON AUTOMOC ON)
endfunction()
