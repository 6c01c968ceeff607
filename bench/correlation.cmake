# Correlation engine: batch pairing, seeding after Auto, buffer bounds.
qarn_add_bench(bench_correlation ${CMAKE_CURRENT_SOURCE_DIR}/bench_correlation.cpp)
target_link_libraries(bench_correlation PRIVATE qarn_gui_correlation)

# The tab's refresh, offscreen.
qarn_add_bench(bench_correlation_tab ${CMAKE_CURRENT_SOURCE_DIR}/bench_correlation_tab.cpp)
target_link_libraries(bench_correlation_tab PRIVATE qarn_gui_correlation_tab)

# The fits at each redraw of a 4,000-bar histogram.
qarn_add_bench(bench_correlation_fits ${CMAKE_CURRENT_SOURCE_DIR}/bench_correlation_fits.cpp)
target_link_libraries(bench_correlation_fits PRIVATE qarn_gui_correlation)
