# Frequency tab: the engine (a plain class, measured and tested without a
# window) and the tab that forwards to it.
add_library(qarn_gui_frequency_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyEngine.hpp)
target_include_directories(qarn_gui_frequency_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_frequency_engine PUBLIC qarn_gui_records Qt6::Core)

add_library(qarn_gui_frequency STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyTab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyTabPlots.cpp)
target_link_libraries(qarn_gui_frequency PUBLIC
  qarn_gui_frequency_engine qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_frequency)
