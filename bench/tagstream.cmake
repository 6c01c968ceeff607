# The tag stream and capture to file end to end at the USB FIFO's rate, on
# instruments of this process behind the stand-in FTDI run-time library
# beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_tagstream ${CMAKE_CURRENT_SOURCE_DIR}/bench_tagstream.cpp)
  target_link_libraries(bench_tagstream PRIVATE qarn_sim_socket_server)
  set_target_properties(bench_tagstream PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tagstream)
  add_dependencies(bench_tagstream ftd2xx_standin)
  add_custom_command(TARGET bench_tagstream POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:bench_tagstream>/libftd2xx.so)
endif()
