# The time-tag recording writer alone, and the desktop program's capture end
# to end at the USB FIFO's rate on instruments of this process behind the
# stand-in FTDI run-time library beside the program.
qarn_add_bench(bench_writer ${CMAKE_CURRENT_SOURCE_DIR}/bench_writer.cpp)
target_link_libraries(bench_writer PRIVATE qarn_gui_capture)

if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_capture ${CMAKE_CURRENT_SOURCE_DIR}/bench_capture.cpp)
  target_link_libraries(bench_capture PRIVATE qarn_gui_controller qarn_sim_socket_server)
  set_target_properties(bench_capture PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/capture)
  add_dependencies(bench_capture ftd2xx_standin)
  add_custom_command(TARGET bench_capture POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:bench_capture>/libftd2xx.so)
endif()
