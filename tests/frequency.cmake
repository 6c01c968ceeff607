# Frequency tab: the engine as plain code, the tab offscreen.
qarn_add_gtest(test_frequency_engine
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frequency/test_frequency_engine.cpp
  LIBS qarn_gui_frequency_engine)
