# The relay server: plain threads and loopback sockets (ports chosen by the
# system), so the whole suite runs under ThreadSanitizer as well.
qarn_add_gtest(test_relay_server
  SOURCES relay/test_relay_server.cpp
  LIBS qarn_gui_relay
  LABELS threads)
# Two thousand connection attempts over a thousand descriptors are too slow
# under ThreadSanitizer's instrumentation to finish in the case's own wait;
# that case runs in the plain and address-sanitizer passes.
if(QARN_SANITIZE STREQUAL "thread")
  set_tests_properties(test_relay_server PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-Server.ServesDescriptorsAbove1024AndCapsPeers")
endif()

# The relay client against crafted relays on loopback; plain threads only.
qarn_add_gtest(test_relay_client
  SOURCES relay/test_relay_client.cpp
  LIBS qarn_gui_relay qarn_gui_capture
  LABELS threads)

# The relay through the device controller, on the controller's bench (the
# stand-in FTDI run-time library beside the program serves a simulated
# instrument of this process).
qarn_add_controller_test(test_controller_relay
  ${CMAKE_CURRENT_SOURCE_DIR}/relay/relay_support.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/relay/test_controller_relay.cpp)
