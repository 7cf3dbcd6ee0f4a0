// Build-time values, taken from git when the program is built.
#pragma once

namespace zelt::version {

// Short revision: seven hexadecimal digits.
extern const char* const Version;
// Build time, e.g. 2024-01-31 17:05:09.
extern const char* const BuildDate;

}  // namespace zelt::version
