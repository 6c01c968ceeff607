# The desktop program's command line, run as a process: "--help" prints the
# description, the port option and the positional port and exits 0; an
# unknown option prints an error and exits non-zero before the main window
# exists, so the configuration folder the window makes never appears.
# Variables: PROGRAM, WORK.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home ${WORK}/config ${WORK}/runtime ${WORK}/tmp)
set(ENV{HOME} ${WORK}/home)
set(ENV{XDG_CONFIG_HOME} ${WORK}/config)
set(ENV{XDG_RUNTIME_DIR} ${WORK}/runtime)
set(ENV{TMPDIR} ${WORK}/tmp)
file(CHMOD ${WORK}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--help exited with ${rc}:\n${out}\n${err}")
endif()
foreach(expected "QARN Timing GUI" "-p, --port <port>" "Open a specific device port at startup, e.g."
                 "ftdi://QT000001."
                 "Arguments:")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "--help does not print \"${expected}\":\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "\n  port +Optional device port")
  message(FATAL_ERROR "--help lists no positional \"port\":\n${out}")
endif()
if(out MATCHES "--version")
  message(FATAL_ERROR "--help offers a version option:\n${out}")
endif()

execute_process(COMMAND ${PROGRAM} --no-such-option RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
if(rc EQUAL 0 OR NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "an unknown option exited with '${rc}':\n${out}\n${err}")
endif()
if(NOT err MATCHES "Unknown option 'no-such-option'")
  message(FATAL_ERROR "an unknown option printed no error:\n${out}\n${err}")
endif()

file(GLOB_RECURSE made LIST_DIRECTORIES true ${WORK}/config/*)
if(made)
  message(FATAL_ERROR "the program made a window (its configuration folder) before the parse ended: ${made}")
endif()
message(STATUS "command line: ok")
