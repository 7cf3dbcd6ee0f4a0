# Load of the command service against the HTTP service (command_load), and
# is run by bench/command_bench.sh against the real binary.
add_executable(command_load ${CMAKE_CURRENT_LIST_DIR}/command_load.cpp)
target_link_libraries(command_load PRIVATE tav_cli_frame Threads::Threads)
if(TARGET zelt_warnings)
  target_link_libraries(command_load PRIVATE zelt_warnings)
endif()
