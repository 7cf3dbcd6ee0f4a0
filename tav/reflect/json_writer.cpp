#include "tav/reflect/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "tav/reflect/base64.h"

namespace tav::reflect {
namespace {

// Bytes below 0x80 that a string can hold as they are; '<', '>' and '&' only
// when HTML escaping is off.
constexpr std::array<bool, 128> SafeAscii(bool escape_html) {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = false;
  safe['\\'] = false;
  if (escape_html) {
    safe['<'] = false;
    safe['>'] = false;
    safe['&'] = false;
  }
  return safe;
}
constexpr std::array<bool, 128> kSafe = SafeAscii(false);
constexpr std::array<bool, 128> kHtmlSafe = SafeAscii(true);

// Length of the valid UTF-8 sequence at s[i] (i < s.size(), s[i] >= 0x80),
// or 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return b >= lo && b <= hi;
  };
  const unsigned b0 = at(0);
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;  // no UTF-16 surrogates
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

template <class F>
void AppendNumber(std::string& out, F value, bool scientific) {
  std::array<char, 64> buffer;
  const auto format = scientific ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  std::size_t n = result.ptr - buffer.data();
  // Exponents are written with as few digits as they need: 1e-7, not 1e-07.
  if (scientific && n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' &&
      buffer[n - 2] == '0') {
    buffer[n - 2] = buffer[n - 1];
    --n;
  }
  out.append(buffer.data(), n);
}

}  // namespace

void JsonWriter::Int(std::int64_t value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), result.ptr);
}

void JsonWriter::Uint(std::uint64_t value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), result.ptr);
}

// Plain decimals between 1e-6 and 1e21, exponent form outside; always the
// fewest digits that read back to the same value.
void JsonWriter::Float64(double value) {
  if (!std::isfinite(value)) return Null();
  const double magnitude = std::fabs(value);
  AppendNumber(out_, value, magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21));
}

void JsonWriter::Float32(float value) {
  if (!std::isfinite(value)) return Null();
  const float magnitude = std::fabs(value);
  AppendNumber(out_, value, magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f));
}

void JsonWriter::String(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::array<bool, 128>& safe = options_.escape_html ? kHtmlSafe : kSafe;
  out_.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (safe[byte]) {
        ++i;
        continue;
      }
      out_.append(text, start, i - start);
      switch (byte) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[byte >> 4]);
          out_.push_back(kHex[byte & 0xf]);
      }
      start = ++i;
      continue;
    }
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out_.append(text, start, i - start);
      out_.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them out of raw text.
    if (length == 3 && byte == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out_.append(text, start, i - start);
      out_.append(text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += length;
  }
  out_.append(text, start, text.size() - start);
  out_.push_back('"');
}

void JsonWriter::Base64(std::span<const std::uint8_t> bytes) {
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void JsonWriter::Separate(bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  if (options_.indent) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_), '\t');
  }
}

void JsonWriter::Close(char bracket, bool empty) {
  --depth_;
  if (options_.indent && !empty) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_), '\t');
  }
  out_.push_back(bracket);
}

}  // namespace tav::reflect
