# The network relay: the server's fan-out at the USB link's rate, and the
# chain instrument -> relay source -> peer through two device controllers
# on a simulated instrument of this process behind the stand-in FTDI
# run-time library beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_relay ${CMAKE_CURRENT_SOURCE_DIR}/bench_relay.cpp)
  target_link_libraries(bench_relay PRIVATE qarn_gui_controller qarn_sim_socket_server)
  qarn_place_beside_ftdi_standin(bench_relay ${CMAKE_CURRENT_BINARY_DIR}/relay)
endif()
