# One run of zr_verify_stream_file_xcorr in an empty folder: it writes its
# synthetic capture, checks it, and leaves reports whose JSON parses.
# -DPROGRAM=<executable> -DTREE=<fresh folder; its project/ is the project root>
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/work ${TREE}/home)
set(ENV{HOME} ${TREE}/home)

execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${TREE}/work
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "exit ${code}\n${out}\n${err}")
endif()
foreach(expected "mode=synthetic\n" "peak_count=2000\n" "peak_ps=0\n"
        "latest_plot=${TREE}/project/logs/verification/stream_file_xcorr/latest.svg\n")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no '${expected}' in:\n${out}")
  endif()
endforeach()

set(root ${TREE}/project/logs/verification/stream_file_xcorr)
file(GLOB run_json ${root}/*/synthetic_raw64_xcorr_xcorr_ch0_ch1.json)
list(LENGTH run_json runs)
if(NOT runs EQUAL 1)
  message(FATAL_ERROR "expected one run report, found: ${run_json}")
endif()
find_program(PYTHON3 python3)
if(PYTHON3)
  foreach(json ${run_json} ${root}/latest.json)
    execute_process(COMMAND ${PYTHON3} -m json.tool ${json} RESULT_VARIABLE parsed OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT parsed EQUAL 0)
      message(FATAL_ERROR "${json} is no JSON: ${why}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${TREE})
