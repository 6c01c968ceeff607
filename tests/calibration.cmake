# Fine calibration: the table builders, the calibration file and its upload
# (on the serial link of the simulated instrument), and the calibration
# runs over the USB FIFO, through the stand-in FTDI run-time library placed
# beside that program in a folder of its own.
qarn_add_gtest(test_calibration
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/calibration/test_calibration_tables.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/calibration/test_calibration_upload.cpp
  LIBS qarn_timing_internal qarn_sim_pty
  LABELS threads)

qarn_add_gtest(test_calibration_run
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calibration/test_calibration_run.cpp
  LIBS qarn_timing_internal qarn_sim_socket_server
  LABELS threads)
qarn_place_beside_ftdi_standin(test_calibration_run ${CMAKE_CURRENT_BINARY_DIR}/calibration_run)
