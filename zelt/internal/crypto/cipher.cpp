#include "zelt/internal/crypto/cipher.h"

#include <algorithm>

namespace zelt::internal::crypto {

int64_t XOR(std::span<uint8_t> data, std::span<const uint8_t> key) {
  if (key.size() < kKeySize) return 0;
  const uint8_t* k = key.data();
  for (size_t off = 0; off < data.size(); off += kKeySize) {
    uint8_t* block = data.data() + off;
    const size_t n = std::min(kKeySize, data.size() - off);
    // A plain byte loop: the compiler vectorises it, and it never reads past
    // either buffer.
    for (size_t j = 0; j < n; ++j) block[j] ^= k[j];
  }
  return static_cast<int64_t>(data.size());
}

}  // namespace zelt::internal::crypto
