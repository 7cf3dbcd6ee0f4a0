# Router lookup benchmark. Expects the targets tav_router and
# benchmark::benchmark to exist.
add_executable(router_bench ${CMAKE_CURRENT_LIST_DIR}/router_bench.cpp)
target_link_libraries(router_bench PRIVATE tav_router benchmark::benchmark)
if(TARGET zelt_warnings)
  target_link_libraries(router_bench PRIVATE zelt_warnings)
endif()
