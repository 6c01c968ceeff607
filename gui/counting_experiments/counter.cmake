# Counter tab: counts per input and gate from the instrument's counter gates
# or from software gates on tag time (the coincidence engine's gate cutter),
# with statistics, histogram and coincidence traces.
add_library(qarn_gui_counter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CounterTabModel.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CounterTabModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CounterTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CounterTab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CounterTabSamples.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CounterTabRender.cpp)
target_include_directories(qarn_gui_counter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_counter PUBLIC
  qarn_gui_coincidence_engine qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_counter)
