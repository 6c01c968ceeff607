# Time-tag tab: the binning as plain code, the tab offscreen.
qarn_add_gtest(test_timetag_bins
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timetag/test_timetag_bins.cpp
  LIBS qarn_gui_timetag_bins qarn_timing)

qarn_add_qtest(test_timetag_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timetag/test_timetag_tab.cpp
  LIBS qarn_gui_timetag qarn_tab_test_tools)
