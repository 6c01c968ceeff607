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

# The tab around the engine, offscreen, driven through the FakeShell.
qarn_add_qtest(test_correlation_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/correlation/test_correlation_tab.cpp
  LIBS qarn_gui_correlation_tab qarn_tab_test_tools)
# Until the chart's plot files land, a local build may link stand-ins for
# them (a source file outside the tree).
if(QARN_PLOT_FILES_STANDIN)
  target_sources(test_correlation_tab PRIVATE ${QARN_PLOT_FILES_STANDIN})
endif()
