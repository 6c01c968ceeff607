# The experiment-tab framework: the common tab base with its toolbar, settings
# dialog and plot lending, the layout pieces every tab is built from, and the
# measurement log it forwards to.
add_library(qarn_gui_experiment STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentTab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentTabSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExperimentTabToolbar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ElidingLabel.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MeasurementLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MeasurementLog.hpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusLine.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TabLayout.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TabLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../device_controller/UniqueFileName.hpp)
target_include_directories(qarn_gui_experiment PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_experiment PUBLIC qarn_gui_chart qarn_gui_records Qt6::Core Qt6::Gui Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_experiment)
