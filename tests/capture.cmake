# The time-tag capture's pieces without a device: the display budget, the
# raw64 "ps" record, part names, and the recording writer with its thread
# (also run under ThreadSanitizer). The controller's capture loop itself is
# tested in controller_capture.cmake on the controller's bench.
qarn_add_gtest(test_capture_pieces
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture/test_capture_pieces.cpp
  LIBS qarn_gui_capture qarn_timing)

qarn_add_gtest(test_recording_writer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture/test_recording_writer.cpp
  LIBS qarn_gui_capture qarn_timing
  LABELS threads)
