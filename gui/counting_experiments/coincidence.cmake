# Coincidence counting: the software counter is header-only and free of
# widgets, so the controller's measurements can share it.
add_library(qarn_gui_coincidence_counter INTERFACE)
target_include_directories(qarn_gui_coincidence_counter INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_coincidence_counter INTERFACE Qt6::Core)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence_counter)

# The tab's counting side as plain code: gates on tag time, hardware samples,
# the engine rule and the log rows.
add_library(qarn_gui_coincidence_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTabEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTabEngine.hpp)
target_link_libraries(qarn_gui_coincidence_engine PUBLIC qarn_gui_coincidence_counter qarn_gui_records Qt6::Core)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence_engine)

add_library(qarn_gui_coincidence STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTab.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTab.cpp)
target_link_libraries(qarn_gui_coincidence PUBLIC
  qarn_gui_coincidence_engine qarn_gui_experiment qarn_gui_chart Qt6::Widgets)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence)
