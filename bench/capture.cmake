# The time-tag recording writer alone, and the desktop program's capture end
# to end at the USB FIFO's rate on instruments of this process behind the
# stand-in FTDI run-time library beside the program.
qarn_add_bench(bench_writer ${CMAKE_CURRENT_SOURCE_DIR}/bench_writer.cpp)
target_link_libraries(bench_writer PRIVATE qarn_gui_capture)

if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_capture ${CMAKE_CURRENT_SOURCE_DIR}/bench_capture.cpp)
  target_link_libraries(bench_capture PRIVATE qarn_gui_controller qarn_sim_socket_server)
  set_target_properties(bench_capture PROPERTIES AUTOMOC ON)
  qarn_place_beside_ftdi_standin(bench_capture ${CMAKE_CURRENT_BINARY_DIR}/capture)
endif()
