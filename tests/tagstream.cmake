# Tag stream and capture to file: the capture queue and its writer thread,
# the tag stream reader, the library's tag stream and the captures, against
# the simulated instrument.
qarn_add_gtest(test_capture_queue
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tagstream/test_capture_queue.cpp
  LIBS qarn_timing_internal qarn_sim_encoders
  LABELS threads)

# The tag stream reader, the library's tag stream and the captures, on
# instruments of this process reached through the stand-in FTDI run-time
# library beside the program (found as the program's neighbour).
qarn_add_gtest(test_tagstream
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tagstream/test_tag_stream_reader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tagstream/test_library_tag_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tagstream/test_capture_to_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tagstream/test_direct_tag_reads.cpp
  LIBS qarn_timing_internal qarn_sim_socket_server qarn_sim_pty qarn_sim_encoders
  LABELS threads)
qarn_place_beside_ftdi_standin(test_tagstream ${CMAKE_CURRENT_BINARY_DIR}/tagstream)
