# Result rendering benchmark: node and route list tables. Expects the targets
# tav_cli_render, zelt_core and benchmark::benchmark.
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE tav_cli_render zelt_core benchmark::benchmark)
if(TARGET zelt_warnings)
  target_link_libraries(render_bench PRIVATE zelt_warnings)
endif()
