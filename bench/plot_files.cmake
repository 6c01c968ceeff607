# Plot data file and plot CSV: the four operations at 5,000,000 points and
# the refusal of hostile inputs.
if(TARGET qarn_gui_chart)
  qarn_add_bench(bench_plot_files ${CMAKE_CURRENT_SOURCE_DIR}/bench_plot_files.cpp)
  target_link_libraries(bench_plot_files PRIVATE qarn_gui_chart)
endif()
