# The main window routing tag batches to one and to six consumers.
qarn_add_bench(bench_routing ${CMAKE_CURRENT_SOURCE_DIR}/bench_routing.cpp)
target_link_libraries(bench_routing PRIVATE qarn_gui_mainwindow qarn_gui)
target_link_options(bench_routing PRIVATE "LINKER:--no-as-needed")
