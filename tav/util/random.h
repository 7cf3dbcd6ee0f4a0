// Random text from a cryptographically strong source.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tav::util::random {

// length characters, each drawn uniformly from the concatenated alphabet
// parts (single-byte characters), or from A-Z a-z 0-9 when none is given.
std::string String(uint8_t length, std::initializer_list<std::string_view> alphabet = {});

}  // namespace tav::util::random
