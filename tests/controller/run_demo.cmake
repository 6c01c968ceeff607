# Runs controller_demo on one simulated FTDI module in a folder of its own
# and checks its output. -DDEMO=<program> -DWORK=<folder> -DARGS=<a;b>
# -DEXPECT=<regular expression>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/run)
file(WRITE ${WORK}/sim.conf "ftdi.runtime_dir = ${WORK}/run\nftdi.modules = 1\nftdi.module.0.serial = FT1\n")
set(ENV{QARN_SIM_CONFIG} ${WORK}/sim.conf)
set(ENV{HOME} ${WORK})
set(ENV{TMPDIR} ${WORK})
set(ENV{XDG_CONFIG_HOME} ${WORK})
execute_process(COMMAND ${DEMO} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "controller_demo ended with ${rc}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "controller_demo did not print ${EXPECT}")
endif()
