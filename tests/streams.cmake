# Streams: selection, start, stop and reads of the tag stream, the device
# control exports and discovery, against the simulated instrument. The
# serial-link program sits in a folder of its own, out of reach of any FTDI
# run-time library; the USB program has the stand-in beside it (found as the
# program's neighbour).
qarn_add_gtest(test_streams
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/streams/test_stream_uart.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/streams/test_device_exports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/streams/test_discovery_serial.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/streams/test_last_error_copies.cpp
  LIBS qarn_timing_internal qarn_sim_pty
  LABELS threads)
set_target_properties(test_streams PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/streams)

qarn_add_gtest(test_streams_usb
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/streams/test_stream_usb.cpp
  LIBS qarn_timing_internal qarn_sim_pty qarn_sim_socket_server
  LABELS threads)
qarn_place_beside_ftdi_standin(test_streams_usb ${CMAKE_CURRENT_BINARY_DIR}/streams_usb)
# QARN_USB_ACK_START is read once per process: its suite runs in an entry
# of its own that sets it, and the main entry leaves that suite out.
set_tests_properties(test_streams_usb PROPERTIES ENVIRONMENT "GTEST_FILTER=-UsbAckStart.*")
add_test(NAME test_streams_usb_ack_start COMMAND test_streams_usb --gtest_filter=UsbAckStart.*)
set_tests_properties(test_streams_usb_ack_start PROPERTIES
  ENVIRONMENT "QARN_USB_ACK_START=1;QARN_STREAM_DEBUG=1"
  LABELS threads)
