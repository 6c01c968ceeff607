# Coincidence counting: the software counter as plain code.
qarn_add_gtest(test_coincidence_counter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_counter.cpp
  LIBS qarn_gui_coincidence_counter qarn_timing)
