/*
 * Converts between duration text and nanoseconds, working on unsigned magnitudes and applying the
 * sign separately, so that the most negative value needs no signed negation. ParseDuration
 * consumes one number and its unit per round and adds them to a total; FormatDuration picks a unit
 * by size and leaves the decimals to AppendFraction.
 */
#include "tav/util/duration.h"

#include <cstdint>
#include <limits>

namespace tav::util {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1000},
                           {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                           {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                           {"ms", 1000000},
                           {"s", 1000000000},
                           {"m", 60000000000},
                           {"h", 3600000000000}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that whole * 10 + 9 stays within 2^63. Once the flag is set
      // the wrapped value no longer matters, as the text is refused after the loop.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
    }
    if (overflow) return std::nullopt;
    bool had_whole = i > 0;
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // scale stops growing at 10^18, after eighteen digits, so frac and scale both fit in 64
        // bits; later digits are consumed but ignored.
        if (scale < uint64_t{1} << 59) {  // further digits are below a nanosecond
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
      }
      had_frac = i > start;
    }
    // "1." and ".5" both count as numbers, a lone "." does not.
    if (!had_whole && !had_frac) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so "1h-2m" yields the name "h-", which matches no
    // unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;  // a number needs a unit
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& c : kUnits) {
      if (c.name == name) unit = &c;
    }
    if (unit == nullptr) return std::nullopt;
    // Dividing the limit first keeps the product below from wrapping.
    if (whole > kMax / unit->ns) return std::nullopt;
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5h", v is 3600000000000 and frac / scale is 5 / 10, which adds 1800000000000. The
      // product is taken in floating point because it could exceed 64 bits.
      long double f = static_cast<long double>(frac) * unit->ns / scale;
      v += static_cast<uint64_t>(f);
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // Only a negative duration may have the magnitude 2^63.
  if (!neg && total > kMax - 1) return std::nullopt;
  int64_t signed_total = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  // Filled from the right, so leading zeros survive: 1005 with prec 3 gives "005" and the text
  // 1.005.
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = char('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = 0 - u;
  }
  if (u < 1000000000) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs_ns = u % 60000000000;
  uint64_t minutes = u / 60000000000;
  // Once there are hours, minutes are written even when zero, as in 26h0m4.5s.
  if (minutes >= 60) {
    out += std::to_string(minutes / 60) + "h";
    out += std::to_string(minutes % 60) + "m";
  } else if (minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  AppendFraction(out, secs_ns, 9);
  out += 's';
  return out;
}

}  // namespace tav::util
