# Result rendering: the text of a command's result (tables, map lines,
# indented JSON) and the display width of text in a terminal.
if(NOT TARGET PkgConfig::UTF8PROC)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
endif()

add_library(tav_cli_render STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serialize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/width.cpp)
target_link_libraries(tav_cli_render PUBLIC tav_reflect tav_util PkgConfig::UTF8PROC)
target_link_libraries(tav_cli_render PRIVATE zelt_warnings)

zelt_test(tav_cli_render_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serialize_test.cpp ${CMAKE_CURRENT_LIST_DIR}/width_test.cpp
  LIBS tav_cli_render zelt_core)
