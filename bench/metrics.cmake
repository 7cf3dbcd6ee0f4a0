# Metric update microbenchmark; expects the targets tav_metrics and
# benchmark::benchmark.
add_executable(metrics_bench ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
target_link_libraries(metrics_bench PRIVATE tav_metrics benchmark::benchmark)
if(TARGET zelt_warnings)
  target_link_libraries(metrics_bench PRIVATE zelt_warnings)
endif()
