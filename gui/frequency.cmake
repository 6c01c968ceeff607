# Frequency tab: the engine (a plain class, measured and tested without a
# window) and the tab that forwards to it.
add_library(qarn_gui_frequency_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FrequencyEngine.hpp)
target_include_directories(qarn_gui_frequency_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_frequency_engine PUBLIC qarn_gui_records Qt6::Core)
target_link_libraries(qarn_gui INTERFACE qarn_gui_frequency_engine)
