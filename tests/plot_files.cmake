# Plot data files and plot CSV, on the offscreen platform.
if(TARGET qarn_gui_chart)
  qarn_add_qtest(test_plot_files
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plot_files/test_plot_files.cpp
    LIBS qarn_gui_chart)
endif()
