# Coincidences counted on the computer: the software gates alone on one
# core, and the controller's measurement end to end at the USB FIFO's rate on
# instruments of this process behind the stand-in FTDI run-time library
# beside the program.
if(TARGET ftd2xx_standin)
  qarn_add_bench(bench_sw_coincidence ${CMAKE_CURRENT_SOURCE_DIR}/bench_sw_coincidence.cpp)
  target_link_libraries(bench_sw_coincidence PRIVATE qarn_gui_controller qarn_gui_tag_coincidence
    qarn_sim_socket_server)
  set_target_properties(bench_sw_coincidence PROPERTIES AUTOMOC ON)
  qarn_place_beside_ftdi_standin(bench_sw_coincidence ${CMAKE_CURRENT_BINARY_DIR}/sw_coincidence)
endif()
