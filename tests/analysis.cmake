# Coincidence analysis, cross-correlation and the qarn_analysis_ exports.
qarn_add_gtest(test_analysis
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/analysis/test_coincidence.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/analysis/test_xcorr.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/analysis/test_analysis_exports.cpp
  LIBS qarn_timing)
