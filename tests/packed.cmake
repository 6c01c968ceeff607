# Packed-delta decoding, the alignment probe and the packed-delta encoder.
qarn_add_gtest(test_packed OPTIMIZED
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_packed_decoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_packed_probe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_packed_roundtrip.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_packed_lost_bytes.cpp
  LIBS qarn_timing_client qarn_sim_encoders)

# The decoders' fast path against their plain path, every format.
qarn_add_gtest(test_decoder_differential OPTIMIZED
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_decoder_differential.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_packed_block_paths.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/packed/test_raw64_block_paths.cpp
  LIBS qarn_timing_client qarn_sim_encoders)
