// Byte strings, named once for every module.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tav {

// A byte string: a slice of a pool, a datagram, a Base64 field in JSON.
using Bytes = std::vector<std::uint8_t>;
// A byte string that may be absent: null in JSON, nil in MessagePack.
using OptionalBytes = std::optional<Bytes>;

}  // namespace tav
