# The network relay: the server that shares this instance's tag stream and
# the client that takes another's in; plain threads and BSD sockets, Qt Core
# only for the records' integer types.
add_library(qarn_gui_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RelayClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RelayClient.hpp
  ${CMAKE_CURRENT_LIST_DIR}/RelayServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RelayServer.hpp
  ${CMAKE_CURRENT_LIST_DIR}/RelaySocketError.hpp)
target_include_directories(qarn_gui_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_relay PUBLIC qarn_gui_records qarn_timing_client Qt6::Core)
find_package(Threads REQUIRED)
target_link_libraries(qarn_gui_relay PUBLIC Threads::Threads)
set_target_properties(qarn_gui_relay PROPERTIES AUTOMOC OFF)

# The controller's relay capture, compiled into the controller's library
# (defined before this file: the folder includes controller.cmake first).
target_sources(qarn_gui_controller PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerRelayCapture.cpp)

target_link_libraries(qarn_gui INTERFACE qarn_gui_relay)
