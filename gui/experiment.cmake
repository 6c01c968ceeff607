# The experiment-tab framework: the common tab base with its toolbar, settings
# dialog and plot lending, and the measurement log it forwards to.
set(QARN_EXPERIMENT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/MeasurementLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MeasurementLog.hpp
  ${CMAKE_CURRENT_LIST_DIR}/UniqueFileName.hpp)
add_library(qarn_gui_experiment STATIC ${QARN_EXPERIMENT_SOURCES})
target_include_directories(qarn_gui_experiment PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_experiment PUBLIC qarn_gui_records Qt6::Core Qt6::Gui Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_experiment)
