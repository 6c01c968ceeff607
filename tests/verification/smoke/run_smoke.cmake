# One run of zr_verify_gui_live_capture_smoke on the simulated instrument of
# the stand-in FTDI run-time library beside it. Its report is its key=value
# lines on standard output: the run must pass (exit 0, tags on both compared
# inputs and coincidences between them), lose no tag in its reader, see every
# input's time stamps in order, end with its three extra lines, and leave no
# file behind.
# -DPROGRAM=<executable> -DTREE=<fresh folder: the current folder>
file(REMOVE_RECURSE ${TREE})
set(home ${TREE}/home)
file(MAKE_DIRECTORY ${home} ${TREE}/tmp)
file(WRITE ${TREE}/sim.conf "ftdi.runtime_dir = ${TREE}/ftdi\n")
set(ENV{HOME} ${home})
set(ENV{TMPDIR} ${TREE}/tmp)
set(ENV{QARN_SIM_CONFIG} ${TREE}/sim.conf)

# At its shipped settings (no argument).
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${TREE}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "exit ${code}\n${out}\n${err}")
endif()

foreach(expected
    "\ncalibration_path=${home}/.qarn.timing/calibrations/qarn_cal_QT000001.cal\n"
    "\nreader_dropped=0\n"
    "\nmonotonic_violations=0,0,0,0\n")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no '${expected}' in:\n${out}")
  endif()
endforeach()
set(extra "xcorr_times_used=[1-9][0-9]*,[1-9][0-9]*\nstored_times_capped=0\ntags_drained_after_stop=[0-9]+\n")
foreach(pattern
    "\nch0=[1-9][0-9]*\n"
    "\nch1=[1-9][0-9]*\n"
    "\ncoincidences=[1-9][0-9]*\n"
    # Last, after the bin table: the extra lines, storage not capped.
    "\nbin_overflow_tags=0\n(bin [0-9]+ ch0=[0-9]+ ch1=[0-9]+ ch2=[0-9]+ ch3=[0-9]+\n)+${extra}$")
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "no match for '${pattern}' in:\n${out}")
  endif()
endforeach()
# Inputs 0 and 1 of the calibration source are a fixed skew apart with 15 ps
# jitter: once the offset is taken off, the peak sits in a bin next to 0.
string(REGEX MATCH "\nxcorr_peak_center_ps=(-?[0-9]+)\n" peak "${out}")
if(NOT peak OR CMAKE_MATCH_1 GREATER 16 OR CMAKE_MATCH_1 LESS -16)
  message(FATAL_ERROR "xcorr peak off centre in:\n${out}")
endif()

# Nothing but what this script, the stand-in and the library (its device
# lock under TMPDIR) made.
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${TREE} ${TREE}/*)
list(FILTER left EXCLUDE REGEX "^(sim\\.conf|home|(ftdi|tmp)(/.*)?)$")
if(left)
  message(FATAL_ERROR "the program wrote: ${left}")
endif()
file(REMOVE_RECURSE ${TREE})
