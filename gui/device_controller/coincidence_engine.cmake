# Coincidence counting as plain code, free of widgets: the software counter
# (header-only) and the engine beside it (gates cut on tag time across
# batches, hardware samples as gates, the engine rule and the log rows).
# The controller's software gates and the counting tabs share them.
add_library(qarn_gui_coincidence_counter INTERFACE)
target_include_directories(qarn_gui_coincidence_counter INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_coincidence_counter INTERFACE Qt6::Core)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence_counter)

add_library(qarn_gui_coincidence_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTabEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceTabEngine.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CoincidenceCounter.hpp
  ${CMAKE_CURRENT_LIST_DIR}/GateTally.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GateTally.hpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamTally.hpp
  ${CMAKE_CURRENT_LIST_DIR}/TallyFeed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TallyFeed.hpp)
find_package(Threads REQUIRED)
target_link_libraries(qarn_gui_coincidence_engine PUBLIC qarn_gui_coincidence_counter qarn_gui_records Qt6::Core
                      Threads::Threads)
target_link_libraries(qarn_gui INTERFACE qarn_gui_coincidence_engine)
