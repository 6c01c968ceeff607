# The coincidence tab over the counting engine (device_controller/).
add_library(qarn_gui_coincidence STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTab.cpp)
target_include_directories(qarn_gui_coincidence PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_coincidence PUBLIC
  qarn_gui_coincidence_engine qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence)
