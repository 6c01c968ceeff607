# Time-tag tab: the binning (a plain class, measured and tested without a
# window) and the tab that forwards to it.
add_library(qarn_gui_timetag_bins STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TimeTagBins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeTagBins.hpp)
target_include_directories(qarn_gui_timetag_bins PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_timetag_bins PUBLIC Qt6::Core)

add_library(qarn_gui_timetag STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TimeTagTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TimeTagTab.cpp)
target_link_libraries(qarn_gui_timetag PUBLIC
  qarn_gui_timetag_bins qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_timetag)
