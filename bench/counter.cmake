# Counter tab: cost per sample by kept history, one redraw, the tag intake
# with coincidence traces off and on, and the GUI thread's lateness.
qarn_add_bench(bench_counter ${CMAKE_CURRENT_SOURCE_DIR}/bench_counter.cpp)
target_link_libraries(bench_counter PRIVATE qarn_gui_counter)
