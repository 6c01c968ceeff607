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

  # The demo: one picture per colour scheme offscreen, and the chart in a
  # real window under Xvfb.
  add_executable(chart_demo ${CMAKE_CURRENT_SOURCE_DIR}/chart/chart_demo.cpp)
  target_link_libraries(chart_demo PRIVATE qarn_gui_chart qarn_qt_threads_at_exit)
  add_test(NAME chart_demo_png COMMAND chart_demo --png ${CMAKE_CURRENT_BINARY_DIR}/chart_demo_pictures)
  set_tests_properties(chart_demo_png PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")
  find_program(QARN_XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME chart_demo_window
    COMMAND ${QARN_XVFB_RUN} -a $<TARGET_FILE:chart_demo> --window ${CMAKE_CURRENT_BINARY_DIR}/chart_demo_pictures)
  set_tests_properties(chart_demo_window PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/support/lsan_qt.supp")
endif()
