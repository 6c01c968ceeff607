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
