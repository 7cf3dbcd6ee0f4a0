# The UDP paths against bare recvmmsg/sendmmsg loops measured in the same run:
# ping ingest (udp_ingest_bench) and event fan-out (udp_fanout_bench). Plain
# executables that print their own tables; expect zelt_server.
foreach(b udp_ingest_bench udp_fanout_bench)
  add_executable(${b} ${CMAKE_CURRENT_LIST_DIR}/${b}.cpp ${CMAKE_CURRENT_LIST_DIR}/udp_common.cpp)
  target_include_directories(${b} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${b} PRIVATE zelt_server Threads::Threads)
  if(TARGET zelt_version_gen)
    # The server's API reports the build's revision, which the program's
    # build writes.
    set_source_files_properties(${CMAKE_BINARY_DIR}/version.cpp PROPERTIES GENERATED TRUE)
    target_sources(${b} PRIVATE ${CMAKE_BINARY_DIR}/version.cpp)
    add_dependencies(${b} zelt_version_gen)
  endif()
  if(TARGET zelt_warnings)
    target_link_libraries(${b} PRIVATE zelt_warnings)
  endif()
endforeach()
