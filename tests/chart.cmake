# The chart widget and the trace history, on the offscreen platform.
if(TARGET qarn_gui_chart)
  qarn_add_qtest(test_chart_model
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chart/test_chart_model.cpp
    LIBS qarn_gui_chart)
  qarn_add_qtest(test_chart_paint
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chart/test_chart_paint.cpp
    LIBS qarn_gui_chart)
  qarn_add_qtest(test_chart_mouse
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chart/test_chart_mouse.cpp
    LIBS qarn_gui_chart)
endif()
