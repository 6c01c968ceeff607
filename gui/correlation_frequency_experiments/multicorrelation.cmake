# The multi-correlation tab: pair histograms, window-count traces, data
# reduction and the offset fit (MultiCorrelationEngine, Qt Core only), and
# the tab around it.
add_library(qarn_gui_multicorrelation STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MultiCorrelationEngine.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiCorrelationEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiCorrelationTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiCorrelationTab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiCorrelationTabPlots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TagReduction.hpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadCpuClock.hpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowCountTally.hpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowCountTally.cpp)
target_include_directories(qarn_gui_multicorrelation PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_multicorrelation PUBLIC
  qarn_gui_experiment qarn_gui_chart qarn_gui_records Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_multicorrelation)

# The main window creates and starts tabs of this kind once the library is
# linked into it (its experiment factory and its start rule).
cmake_language(DEFER CALL target_link_libraries qarn_gui_mainwindow PUBLIC qarn_gui_multicorrelation)
cmake_language(DEFER CALL target_compile_definitions qarn_gui_mainwindow PRIVATE QARN_HAVE_MULTI_CORRELATION_TAB)
