# The relay server: plain threads and loopback sockets (ports chosen by the
# system), so the whole suite runs under ThreadSanitizer as well.
qarn_add_gtest(test_relay_server
  SOURCES relay/test_relay_server.cpp
  LIBS qarn_gui_relay
  LABELS threads)
