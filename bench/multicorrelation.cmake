# Multi-correlation tab: batch intake, burst, keep test, silence, trace redraw.
qarn_add_bench(bench_multicorrelation ${CMAKE_CURRENT_SOURCE_DIR}/bench_multicorrelation.cpp)
target_link_libraries(bench_multicorrelation PRIVATE qarn_gui_multicorrelation)
