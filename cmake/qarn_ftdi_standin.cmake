# Programs that reach the simulated instrument through the stand-in FTDI
# run-time library: tests and benchmarks alike.
include_guard(GLOBAL)

# Puts the program `target` into `folder` with the stand-in FTDI run-time
# library beside it as libftd2xx.so, where the library finds it as the
# program's neighbour (a run path would not do: a sanitizer's dlopen
# interceptor hides the caller's run path). Programs may share a folder.
function(qarn_place_beside_ftdi_standin target folder)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${folder})
  add_dependencies(${target} ftd2xx_standin)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ftd2xx_standin> ${folder}/libftd2xx.so)
endfunction()
