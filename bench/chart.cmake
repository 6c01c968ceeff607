# The chart's paint and hover cost at up to 5,000,000 points.
if(TARGET qarn_gui_chart)
  qarn_add_bench(bench_chart ${CMAKE_CURRENT_SOURCE_DIR}/bench_chart.cpp)
  target_link_libraries(bench_chart PRIVATE qarn_gui_chart)
endif()
