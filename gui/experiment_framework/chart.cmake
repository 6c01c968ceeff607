# The chart widget every experiment tab draws through, its plot files, and
# the trace history.
add_library(qarn_gui_chart STATIC
  ${CMAKE_CURRENT_LIST_DIR}/BarChartWidget.hpp
  ${CMAKE_CURRENT_LIST_DIR}/BarChartWidget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BarChartWidgetPaint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BarChartWidgetColours.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BarChartWidgetFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlotDataFile.hpp
  ${CMAKE_CURRENT_LIST_DIR}/PlotDataFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TraceHistory.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TraceHistory.cpp)
target_include_directories(qarn_gui_chart PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_chart PUBLIC Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_chart)
