# Scale load against the real binary (scale_load), run by
# bench/scale_bench.sh: namespaces of 254 nodes, each with a socket of its
# own. Expects zelt_core and tav_cli_frame.
add_executable(scale_load ${CMAKE_CURRENT_LIST_DIR}/scale_load.cpp)
target_include_directories(scale_load PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(scale_load PRIVATE zelt_core tav_cli_frame Threads::Threads)
if(TARGET zelt_warnings)
  target_link_libraries(scale_load PRIVATE zelt_warnings)
endif()
