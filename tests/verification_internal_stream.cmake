# zr_verify_internal_stream_xcorr: its configuration, linearity, read-back
# and correlation pieces; whole runs in-process against a simulated
# instrument with its faults switched; and one run of the program itself.
if(TARGET zr_verify_internal_stream_xcorr_core)
  set(QARN_INTERNAL_STREAM_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/verification/internal_stream)

  qarn_add_gtest(test_internal_stream_xcorr
    SOURCES ${QARN_INTERNAL_STREAM_TESTS}/test_internal_stream_xcorr.cpp
    LIBS zr_verify_internal_stream_xcorr_core)

  if(TARGET ftd2xx_standin)
    # The instrument lives in the test process, served on a socket; the
    # stand-in FTDI run-time library beside the test program attaches to it.
    qarn_add_gtest(test_internal_stream_xcorr_sim
      SOURCES ${QARN_INTERNAL_STREAM_TESTS}/test_internal_stream_xcorr_sim.cpp
      LIBS zr_verify_internal_stream_xcorr_core qarn_sim_socket_server
      LABELS threads)
    qarn_place_beside_ftdi_standin(test_internal_stream_xcorr_sim ${CMAKE_CURRENT_BINARY_DIR}/internal_stream_sim)
    # Its runs count the tags of streams the simulated instrument makes in
    # real time inside the test: it runs alone, as the program's own run
    # below does, so that the other tests' load does not starve the model
    # (a sanitizer build makes the stream several times slower).
    set_tests_properties(test_internal_stream_xcorr_sim PROPERTIES RUN_SERIAL TRUE)

    # The program as built, but with its source-tree root inside the build
    # tree, so that its default output root and ".ini" search stay there.
    # The stand-in beside it runs the instrument inside the program.
    set(QARN_INTERNAL_STREAM_RUN_TREE ${CMAKE_CURRENT_BINARY_DIR}/internal_stream_run)
    add_executable(zr_verify_internal_stream_xcorr_in_build_tree
      ${PROJECT_SOURCE_DIR}/verification/internal_stream_xcorr/main.cpp)
    target_link_libraries(zr_verify_internal_stream_xcorr_in_build_tree PRIVATE zr_verify_internal_stream_xcorr_core)
    target_compile_definitions(zr_verify_internal_stream_xcorr_in_build_tree PRIVATE
      QARN_VERIFICATION_SOURCE_ROOT="${QARN_INTERNAL_STREAM_RUN_TREE}/project/source/tree")
    qarn_place_beside_ftdi_standin(zr_verify_internal_stream_xcorr_in_build_tree
      ${CMAKE_CURRENT_BINARY_DIR}/internal_stream_program)

    add_test(NAME zr_verify_internal_stream_xcorr_run
      COMMAND ${CMAKE_COMMAND}
        -DPROGRAM=$<TARGET_FILE:zr_verify_internal_stream_xcorr_in_build_tree>
        -DTREE=${QARN_INTERNAL_STREAM_RUN_TREE}
        -DCHECK=${QARN_INTERNAL_STREAM_TESTS}/check_reports.py
        -P ${QARN_INTERNAL_STREAM_TESTS}/run_internal_stream_xcorr.cmake)
    # The check counts the tags of a 33 MB/s stream that the simulated
    # instrument makes inside the program in real time: it runs alone, so
    # that the other tests' load does not starve the model of the time the
    # run needs (the verdict is the program's own, at its shipped settings).
    set_tests_properties(zr_verify_internal_stream_xcorr_run PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  endif()

  qarn_add_help_test(zr_verify_internal_stream_xcorr_help zr_verify_internal_stream_xcorr
    "Captures a fresh internal packed-delta stream" capture_s=2 -?)
endif()
