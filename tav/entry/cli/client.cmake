# The operator shell. The connection information record has a library of
# its own: the command server needs it, but not the line editor.
add_library(tav_cli_info STATIC ${CMAKE_CURRENT_LIST_DIR}/info.cpp)
target_link_libraries(tav_cli_info PUBLIC tav_reflect zelt_warnings)

if(NOT TARGET PkgConfig::LIBEDIT)
  pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
endif()

add_library(tav_cli_client STATIC ${CMAKE_CURRENT_LIST_DIR}/editor.cpp ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(tav_cli_client PUBLIC tav_cli_info tav_cli_frame tav_reflect tav_util PkgConfig::LIBEDIT)

zelt_test(tav_cli_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/editor_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/info_test.cpp
  LIBS tav_cli_client)
