# Time-tag capture: the recording writer and the display budget in a library
# of their own (testable without a controller), and the controller's capture
# operations, compiled into the controller's library.
find_package(Threads REQUIRED)
add_library(qarn_gui_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CaptureRecordings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureRecordings.hpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingWriter.hpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptureSupport.hpp
  ${CMAKE_CURRENT_LIST_DIR}/UniqueFileName.hpp)
target_include_directories(qarn_gui_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qarn_gui_capture PUBLIC qarn_timing_client Qt6::Core Threads::Threads)
set_target_properties(qarn_gui_capture PROPERTIES AUTOMOC OFF)

# The controller's capture operations; its library gathers them.
target_sources(qarn_gui_controller PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DeviceControllerCapture.cpp)
target_link_libraries(qarn_gui_controller PUBLIC qarn_gui_capture)
