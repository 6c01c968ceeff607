# Correlation engine of the correlation tab: lag accumulation, offset
# resolution, accidental level, peak and decay fits, deterministic tag
# thinning. Plain classes and functions on Qt Core only.
add_library(qarn_gui_correlation STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationEngine.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationDisplay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationDisplay.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationFits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationFits.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TagReduction.hpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadCpuClock.hpp)
target_include_directories(qarn_gui_correlation PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The fits' least-squares solver; only this library links GSL.
find_package(GSL REQUIRED)
target_link_libraries(qarn_gui_correlation PUBLIC qarn_gui_records Qt6::Core PRIVATE GSL::gsl)
target_link_libraries(qarn_gui INTERFACE qarn_gui_correlation)

# The correlation tab around the engine.
add_library(qarn_gui_correlation_tab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationTab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorrelationTabRender.cpp)
target_link_libraries(qarn_gui_correlation_tab PUBLIC
  qarn_gui_correlation qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_correlation_tab)
