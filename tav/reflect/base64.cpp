/*
 * Converts bytes to padded Base64 text and back, working on groups of three bytes and four
 * characters. Both directions pack a group into one 24-bit integer and share a single alphabet,
 * from which the reverse table is built at compile time. Decoding stops at the first misfit and
 * then returns no bytes.
 */
#include "tav/reflect/base64.h"

#include <array>

namespace tav::reflect {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kDecode = DecodeTable();

Error Corrupt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                          kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Absent bytes count as zero bits: the single byte 0x4D gives 0x4D0000, indices 19 and 16, so
  // "TQ==".
  const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                        rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  out.append(quad, 4);
}

Result<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad = 0;
  int count = 0;    // characters of the current quad
  int padding = 0;  // '=' seen in the current quad
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // The padding count is not reset after a quad, so it also marks the end; only line breaks may
    // follow.
    if (count == 0 && padding > 0) return std::unexpected(Corrupt(i));  // data after the end
    if (c == '=') {
      // One character carries six bits, too few for a byte, so '=' can stand only third or fourth.
      if (count < 2) return std::unexpected(Corrupt(i));
      ++padding;
      quad <<= 6;
    } else {
      if (kDecode[c] < 0 || padding > 0) return std::unexpected(Corrupt(i));
      quad = quad << 6 | static_cast<std::uint32_t>(kDecode[c]);
    }
    if (++count < 4) continue;
    // "TWE=" packs to 0x4D6100 with one '=', so 0x4D and 0x61 are written.
    out.push_back(static_cast<std::uint8_t>(quad >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(quad >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(quad));
    quad = 0;
    count = 0;
  }
  if (count != 0) return std::unexpected(Corrupt(text.size()));
  return out;
}

}  // namespace tav::reflect
