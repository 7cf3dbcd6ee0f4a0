# JSON writer microbenchmark; expects the targets tav_reflect and
# benchmark::benchmark.
add_executable(reflect_bench ${CMAKE_CURRENT_LIST_DIR}/reflect_bench.cpp)
target_link_libraries(reflect_bench PRIVATE tav_reflect benchmark::benchmark)
if(TARGET zelt_warnings)
  target_link_libraries(reflect_bench PRIVATE zelt_warnings)
endif()
