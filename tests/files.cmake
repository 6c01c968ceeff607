# Stream capture files and tag files: the client classes and the exports.
qarn_add_gtest(test_files
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/files/test_stream_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/files/test_stream_file_exports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/files/test_tag_files.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/files/test_close_on_exec.cpp
  LIBS qarn_timing qarn_sim_encoders)
