# Writes version.cpp with the revision and build time; run at every build so
# the values are those of the build, and the file is replaced only on change.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000")  # built outside a git checkout
endif()
string(SUBSTRING "${rev}" 0 7 rev)
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S")
set(text "// Generated at build time.\n#include \"zelt/version/version.h\"\nnamespace zelt::version {\nconst char* const Version = \"${rev}\";\nconst char* const BuildDate = \"${date}\";\n}  // namespace zelt::version\n")
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
