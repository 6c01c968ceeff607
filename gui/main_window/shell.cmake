# The program shell: the setup page, the experiment tab widget with its dock
# panes, and the animated banner (the main window joins this library).
add_library(qarn_gui_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DetachableTabWidget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DetachableTabWidget.hpp
  ${CMAKE_CURRENT_LIST_DIR}/HeroBanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HeroBanner.hpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupPage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SetupPage.hpp)
target_include_directories(qarn_gui_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_shell PUBLIC qarn_gui_records Qt6::Core Qt6::Gui Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_shell)
