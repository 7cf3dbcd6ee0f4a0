# The store writer's burst rate and the client's HGET rate; needs a Redis
# server named by ZELT_TEST_REDIS (run it under scripts/with-redis.sh).
# Expects zelt_store and benchmark::benchmark.
if(NOT TARGET zelt_store)
  return()  # the store module is not part of this build
endif()
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE zelt_store benchmark::benchmark)

# Preload of 25,400 stored nodes by a server start.
if(TARGET zelt_server)
  add_executable(persist_bench ${CMAKE_CURRENT_LIST_DIR}/persist_bench.cpp)
  target_link_libraries(persist_bench PRIVATE zelt_server)
  # The server's API reports the build's revision, which the program's
  # build writes.
  set_source_files_properties(${CMAKE_BINARY_DIR}/version.cpp PROPERTIES GENERATED TRUE)
  target_sources(persist_bench PRIVATE ${CMAKE_BINARY_DIR}/version.cpp)
  add_dependencies(persist_bench zelt_version_gen)
endif()
