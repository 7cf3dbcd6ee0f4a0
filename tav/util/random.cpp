/*
 * Builds random text by drawing 32-bit numbers from OpenSSL in batches of 32 and mapping each
 * accepted one to a character of the alphabet, until the length is reached.
 */
#include "tav/util/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

namespace tav::util::random {
namespace {
constexpr std::string_view kDefaultAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

std::string String(uint8_t length, std::initializer_list<std::string_view> parts) {
  std::string alphabet;
  for (auto p : parts) alphabet += p;
  if (alphabet.empty()) alphabet = kDefaultAlphabet;
  // 64 bits wide because 2^32 itself must fit in the limit. For 62 characters 2^32 leaves
  // remainder 4, so the four highest draws are rejected.
  const uint64_t n = alphabet.size();
  // Rejection sampling keeps every character equally likely.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  std::string out;
  out.reserve(length);
  uint32_t draws[32];
  while (out.size() < length) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(draws), sizeof draws) != 1) {
      std::abort();  // no entropy source: no secret can be made safely
    }
    for (uint32_t d : draws) {
      if (out.size() == length) break;
      if (d < limit) out += alphabet[d % n];
    }
  }
  return out;
}

}  // namespace tav::util::random
