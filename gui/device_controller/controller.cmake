# The device controller: the program's single path to an instrument, with
# its background tasks. It links the client layer only; the program links
# the shared library, and tests that need the library's internal seams link
# its static archive instead (never both).
add_library(qarn_gui_controller STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DeviceController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceController.hpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerCalibration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerCalibrationFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ControllerFailure.hpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerDiscovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerInputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerOpen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerRelay.cpp)
target_include_directories(qarn_gui_controller PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_controller PUBLIC qarn_gui_records qarn_gui_relay qarn_timing_client Qt6::Core)
set_target_properties(qarn_gui_controller PROPERTIES AUTOMOC ON)

target_link_libraries(qarn_gui INTERFACE qarn_gui_controller qarn_timing)
