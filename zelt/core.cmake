# The coordination core: datagram messages and their codec, node records and
# namespaces. Included from zelt/CMakeLists.txt; expects zelt_ip and
# zelt_crypto (zelt/internal) to be defined already.
include(GoogleTest)

set(ZELT_CORE_DIR "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(ZELT_CORE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(zelt_core STATIC
  ${ZELT_CORE_DIR}/message.cpp
  ${ZELT_CORE_DIR}/msgpack.cpp
  ${ZELT_CORE_DIR}/namespace.cpp
  ${ZELT_CORE_DIR}/types.cpp)
target_include_directories(zelt_core PUBLIC "${ZELT_CORE_ROOT}")
target_compile_features(zelt_core PUBLIC cxx_std_23)
target_link_libraries(zelt_core PUBLIC zelt_ip zelt_crypto OpenSSL::Crypto)
if(TARGET Boost::headers)
  target_link_libraries(zelt_core PUBLIC Boost::headers)
endif()
target_link_libraries(zelt_core PUBLIC tav_util)

find_package(Threads REQUIRED)
add_executable(zelt_core_test
  ${ZELT_CORE_DIR}/msgpack_test.cpp
  ${ZELT_CORE_DIR}/message_test.cpp
  ${ZELT_CORE_DIR}/namespace_test.cpp)
target_link_libraries(zelt_core_test PRIVATE zelt_core GTest::gtest_main Threads::Threads)
gtest_discover_tests(zelt_core_test)

if(TARGET zelt_warnings)
  target_link_libraries(zelt_core PRIVATE zelt_warnings)
  target_link_libraries(zelt_core_test PRIVATE zelt_warnings)
endif()
