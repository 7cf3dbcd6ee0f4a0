// Standard Base64 (RFC 4648 alphabet, with padding): the JSON form of byte
// strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tav/error.h"
#include "tav/reflect/traits.h"

namespace tav::reflect {

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes padded standard Base64; line breaks (\r, \n) are skipped. The error
// names the offset of the first byte that does not fit.
Result<Bytes> DecodeBase64(std::string_view text);

}  // namespace tav::reflect
