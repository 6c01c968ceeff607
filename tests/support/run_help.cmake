# One run of a program's help: it passes only when the program exits with 0
# and its output starts with the expected text, so a crash or a sanitizer
# report after the help text fails it (a pass pattern alone would not look
# at the exit code).
# -DPROGRAM=<executable> -DARGS=<arguments, a list> -DSTART=<expected start>
execute_process(COMMAND ${PROGRAM} ${ARGS}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code STREQUAL "0")
  message(FATAL_ERROR "exit ${code}\n${out}\n${err}")
endif()
string(LENGTH "${START}" length)
string(SUBSTRING "${out}" 0 ${length} head)
if(NOT head STREQUAL START)
  message(FATAL_ERROR "the help does not start with:\n${START}\n--- it printed:\n${out}\n${err}")
endif()
