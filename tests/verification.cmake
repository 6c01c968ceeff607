# Verification programs: the shared frame, the client-layer helpers and the
# stream-file cross-correlation check.
qarn_add_gtest(test_verification
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_frame.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_verification_client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_stream_file_xcorr.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_stream_file_xcorr_sim.cpp
  LIBS zr_verify_stream_file_xcorr_core qarn_sim_model)
target_compile_definitions(test_verification PRIVATE
  QARN_VERIFICATION_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/verification/golden")

# The device helpers, against the simulated instrument on a pseudo-terminal.
qarn_add_gtest(test_verification_device
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_verification_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_stream_capture.cpp
  LIBS qarn_timing qarn_sim_pty
  LABELS threads)

# The program itself: its help, and one whole run in a fresh folder whose
# reports must parse as JSON. The run uses a build of the program whose
# source-tree root lies in the build tree, so nothing is written elsewhere.
qarn_add_help_test(zr_verify_stream_file_xcorr_help zr_verify_stream_file_xcorr
  "Cross-correlates two inputs of a stream capture file" /? --range)

set(QARN_VERIFY_RUN_TREE ${CMAKE_CURRENT_BINARY_DIR}/verification_run)
add_executable(zr_verify_stream_file_xcorr_in_build_tree
  ${PROJECT_SOURCE_DIR}/verification/stream_file_xcorr/main.cpp)
target_link_libraries(zr_verify_stream_file_xcorr_in_build_tree PRIVATE zr_verify_stream_file_xcorr_core)
target_compile_definitions(zr_verify_stream_file_xcorr_in_build_tree PRIVATE
  QARN_VERIFICATION_SOURCE_ROOT="${QARN_VERIFY_RUN_TREE}/project/source/tree")
add_test(NAME zr_verify_stream_file_xcorr_run
  COMMAND ${CMAKE_COMMAND}
    -DPROGRAM=$<TARGET_FILE:zr_verify_stream_file_xcorr_in_build_tree>
    -DTREE=${QARN_VERIFY_RUN_TREE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/verification/run_stream_file_xcorr.cmake)
