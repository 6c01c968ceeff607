# Sustained USB stream rate through the library from the simulated
# instrument, with the stand-in FTDI run-time library beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_streams ${CMAKE_CURRENT_SOURCE_DIR}/bench_streams.cpp)
  set_target_properties(bench_streams PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/streams)
  add_dependencies(bench_streams ftd2xx_standin)
  add_custom_command(TARGET bench_streams POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin>
            $<TARGET_FILE_DIR:bench_streams>/libftd2xx.so)
endif()
