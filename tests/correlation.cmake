# Correlation engine: pairing, offsets, segments, sampling, accidental level,
# peak and decay fits.
qarn_add_gtest(test_correlation
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_engine.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_g2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_fits.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_reduction.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_display.cpp
  LIBS qarn_gui_correlation qarn_timing)
