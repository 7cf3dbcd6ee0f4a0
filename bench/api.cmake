# The HTTP API: microbenchmarks of the token check and of a routes listing, and api_load, the load helper
# of bench/api_bench.sh. Expects zelt_utils, zelt_core, tav_reflect and
# benchmark::benchmark.
add_executable(api_micro_bench ${CMAKE_CURRENT_LIST_DIR}/api_token_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/api_micro_bench.cpp)
target_link_libraries(api_micro_bench PRIVATE zelt_utils zelt_core tav_reflect benchmark::benchmark_main)

add_executable(api_load ${CMAKE_CURRENT_LIST_DIR}/api_load.cpp)
target_link_libraries(api_load PRIVATE zelt_core zelt_utils)

if(TARGET zelt_warnings)
  target_link_libraries(api_micro_bench PRIVATE zelt_warnings)
  target_link_libraries(api_load PRIVATE zelt_warnings)
endif()
