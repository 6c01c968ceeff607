# One run of zr_verify_internal_stream_xcorr against the simulated instrument
# that the stand-in FTDI run-time library beside the program runs inside it:
# the run must pass and leave reports whose JSON parses and whose figures
# are those of a healthy capture (see check_reports.py).
# -DPROGRAM=<executable> -DTREE=<fresh folder; its project/ is the project root>
# -DCHECK=<check_reports.py>
find_program(PYTHON3 python3 REQUIRED)
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/work ${TREE}/home ${TREE}/tmp)
file(WRITE ${TREE}/sim.conf "ftdi.runtime_dir = ${TREE}/run\nftdi.modules = 1\n")
set(ENV{HOME} ${TREE}/home)
set(ENV{TMPDIR} ${TREE}/tmp)
set(ENV{QARN_SIM_CONFIG} ${TREE}/sim.conf)
unset(ENV{QARN_TIMING_PORT})
unset(ENV{QARN_TIMING_USB_SERIAL})

# The shipped settings: 3.5 MHz on four inputs, 33 MB/s of packed delta,
# which the simulated instrument makes by repeating recorded stretches
# (sim/README.md, "Replayed stretches"). The port is left empty, so the
# first instrument found is opened.
execute_process(COMMAND ${PROGRAM}
  WORKING_DIRECTORY ${TREE}/work
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "exit ${code}\n${out}\n${err}")
endif()
set(root ${TREE}/project/logs/verification/internal_stream_xcorr)
foreach(expected "Device:  QARN-TDC-" "TDLMask: 0x7,0x7,0x7,0x7\n" "TDLMask: restored production default\n"
        "pairwise_count=6\n" "latest_plot=${root}/latest.svg\n")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no '${expected}' in:\n${out}")
  endif()
endforeach()

file(GLOB run_json ${root}/*/internal_stream_xcorr.json)
list(LENGTH run_json runs)
if(NOT runs EQUAL 1)
  message(FATAL_ERROR "expected one run report, found: ${run_json}")
endif()
execute_process(COMMAND ${PYTHON3} ${CHECK} ${run_json} ${root}/latest.json
  RESULT_VARIABLE checked OUTPUT_VARIABLE why ERROR_VARIABLE why)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "reports fail the check:\n${why}\n${out}")
endif()
file(REMOVE_RECURSE ${TREE})
