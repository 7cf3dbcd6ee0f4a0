# Microbenchmarks of the coordination core's hot paths. Expects zelt_core and
# benchmark::benchmark.
add_executable(core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp)
target_link_libraries(core_bench PRIVATE zelt_core benchmark::benchmark)
