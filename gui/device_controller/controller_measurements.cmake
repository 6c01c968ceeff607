# Counting through the device controller: the hardware counter and
# coincidence measurements, and coincidences counted in software from time
# tags. The software gates are plain code in a library of their own (tests
# and benchmarks drive them without a device); the controller's operations
# are compiled into the controller's library.
add_library(qarn_gui_tag_coincidence STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TagCoincidenceGates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TagCoincidenceGates.hpp)
target_include_directories(qarn_gui_tag_coincidence PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_tag_coincidence PUBLIC qarn_gui_coincidence_engine qarn_gui_records qarn_timing_client
  Qt6::Core)
set_target_properties(qarn_gui_tag_coincidence PROPERTIES AUTOMOC OFF)

target_sources(qarn_gui_controller PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerMeasurements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerCoincidenceTags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HardwareMeasurementSettings.hpp)
target_link_libraries(qarn_gui_controller PUBLIC qarn_gui_tag_coincidence)
