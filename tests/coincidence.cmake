# Coincidence counting: the software counter as plain code.
qarn_add_gtest(test_coincidence_counter
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_counter.cpp
  LIBS qarn_gui_coincidence_counter qarn_timing)

# The tab's counting side as plain code: gates on tag time across batches,
# hardware samples, the engine rule and log rows.
qarn_add_gtest(test_coincidence_engine
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_engine.cpp
  LIBS qarn_gui_coincidence_engine)

qarn_add_qtest(test_coincidence_tab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/coincidence/test_coincidence_tab.cpp
  LIBS qarn_gui_coincidence)
