# Request binding; included by the HTTP service's CMakeLists. Expects the
# targets tav_reflect and GTest, and tinyxml2 through pkg-config or its
# CMake package.
set(TAV_BIND_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(tav_bind STATIC ${TAV_BIND_DIR}/bind.cpp)
target_link_libraries(tav_bind PUBLIC tav_reflect)
if(TARGET PkgConfig::TINYXML2)
  target_link_libraries(tav_bind PRIVATE PkgConfig::TINYXML2)
else()
  find_package(tinyxml2 REQUIRED)
  target_link_libraries(tav_bind PRIVATE tinyxml2::tinyxml2)
endif()
if(TARGET zelt_warnings)
  target_link_libraries(tav_bind PRIVATE zelt_warnings)
endif()

add_executable(tav_bind_test ${TAV_BIND_DIR}/bind_test.cpp)
target_link_libraries(tav_bind_test PRIVATE tav_bind GTest::gtest_main GTest::gmock)
if(TARGET zelt_warnings)
  target_link_libraries(tav_bind_test PRIVATE zelt_warnings)
endif()
include(GoogleTest)
gtest_discover_tests(tav_bind_test DISCOVERY_TIMEOUT 60)
