# The network relay server: a plain thread and BSD sockets, Qt Core only for
# the statistics record's integer types.
add_library(qarn_gui_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RelayServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RelayServer.hpp)
target_include_directories(qarn_gui_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_relay PUBLIC qarn_gui_records Qt6::Core)
find_package(Threads REQUIRED)
target_link_libraries(qarn_gui_relay PUBLIC Threads::Threads)
set_target_properties(qarn_gui_relay PROPERTIES AUTOMOC OFF)

target_link_libraries(qarn_gui INTERFACE qarn_gui_relay)
