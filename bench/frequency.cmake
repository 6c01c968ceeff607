# Frequency tab: tags per second through the engine, log rows at the
# shortest bins, the period-error histogram.
qarn_add_bench(bench_frequency ${CMAKE_CURRENT_SOURCE_DIR}/bench_frequency.cpp)
target_link_libraries(bench_frequency PRIVATE qarn_gui_frequency)
