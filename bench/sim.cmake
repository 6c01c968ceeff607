# The simulated instrument's stream generator.
qarn_add_bench(bench_sim bench_sim.cpp)
target_link_libraries(bench_sim PRIVATE qarn_sim_model)
