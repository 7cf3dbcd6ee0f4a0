// The datagram cipher: payload bytes XORed with a fixed 2048-byte key.
// The same call enciphers and deciphers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelt::internal::crypto {

// Bytes of the key that take part; anything past them is ignored.
inline constexpr size_t kKeySize = 2048;

// XOR enciphers data in place, byte i with key byte i % kKeySize, and returns
// the number of bytes processed. A key shorter than kKeySize changes nothing
// and yields 0.
int64_t XOR(std::span<uint8_t> data, std::span<const uint8_t> key);

}  // namespace zelt::internal::crypto
