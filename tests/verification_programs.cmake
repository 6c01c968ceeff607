# The four verification programs started as a user starts them, with the
# mistakes a user makes; exit codes checked against the README's table.
# Uses the programs' in-build-tree twins, whose source-tree roots lie in the
# build tree, so no case writes outside it. The live programs also run on a
# simulated instrument of two USB modules (the stand-in FTDI run-time
# library's), each named in every way the README gives.
qarn_add_gtest(test_verification_programs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verification/test_program_messages.cpp)
add_dependencies(test_verification_programs
  zr_verify_internal_stream_xcorr_in_build_tree zr_verify_overflow_frequency_in_build_tree
  zr_verify_gui_live_capture_smoke_in_build_tree zr_verify_stream_file_xcorr_in_build_tree)
target_compile_definitions(test_verification_programs PRIVATE
  QARN_README="${PROJECT_SOURCE_DIR}/README.md"
  QARN_INTERNAL_STREAM_PROGRAM="$<TARGET_FILE:zr_verify_internal_stream_xcorr_in_build_tree>"
  QARN_OVERFLOW_PROGRAM="$<TARGET_FILE:zr_verify_overflow_frequency_in_build_tree>"
  QARN_SMOKE_PROGRAM="$<TARGET_FILE:zr_verify_gui_live_capture_smoke_in_build_tree>"
  QARN_STREAM_FILE_PROGRAM="$<TARGET_FILE:zr_verify_stream_file_xcorr_in_build_tree>"
  QARN_FTDI_STANDIN_DIR="$<TARGET_FILE_DIR:ftd2xx_standin>")
add_dependencies(test_verification_programs ftd2xx_standin)
