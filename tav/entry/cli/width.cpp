#include "tav/entry/cli/width.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tav::entry::cli {
namespace {

struct CodeRange {
  int32_t first;
  int32_t last;
};

// utf8proc reports ambiguous characters as narrow, so they come from our
// own table (regenerate with gen_ambiguous.py on a Unicode update).
constexpr CodeRange kAmbiguous[] = {
#include "tav/entry/cli/ambiguous_width.inc"
};

bool isAmbiguous(int32_t c) {
  const auto* it = std::upper_bound(std::begin(kAmbiguous), std::end(kAmbiguous), c,
                                    [](int32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kAmbiguous) && c <= std::prev(it)->last;
}

std::string_view localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::atomic<bool>& ambiguousWide() {
  static std::atomic<bool> wide{IsEastAsianLocale(localeFromEnvironment())};
  return wide;
}

// Whether the eight bytes at p are all in 0x20..0x7e.
bool isPrintableAscii8(const utf8proc_uint8_t* p) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // A byte is below 0x20, or is 0x7f (0x7f + 1 sets its high bit), or has
  // its high bit set: each leaves a high bit in one of these.
  const uint64_t below_space = (word - 0x20 * kOnes) & ~word;
  const uint64_t delete_or_high = (word + kOnes) | word;
  return ((below_space | delete_or_high) & kHigh) == 0;
}

}  // namespace

bool IsEastAsianLocale(std::string_view locale) {
  // The language code ends the name or is followed by territory, codeset or
  // modifier: "ko_KR.UTF-8" is Korean, "kok_IN" (Konkani) is not.
  if (locale.size() < 2) return false;
  const std::string_view language = locale.substr(0, 2);
  if (language != "zh" && language != "ja" && language != "ko") return false;
  return locale.size() == 2 || std::string_view("_.@-").find(locale[2]) != std::string_view::npos;
}

bool AmbiguousWide() { return ambiguousWide().load(std::memory_order_relaxed); }

void SetAmbiguousWide(bool wide) { ambiguousWide().store(wide, std::memory_order_relaxed); }

size_t DisplayWidth(std::string_view utf8) {
  const bool ambiguous_wide = AmbiguousWide();
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  size_t width = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    // Most cells are printable ASCII: take eight such bytes at a time.
    if (i + 8 <= utf8.size() && isPrintableAscii8(bytes + i)) {
      width += 8;
      i += 8;
      continue;
    }
    const utf8proc_uint8_t byte = bytes[i];
    if (byte < 0x80) {  // most cells are ASCII: skip the lookup
      width += static_cast<utf8proc_uint8_t>(byte - 0x20) < 0x5f;  // printable
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(utf8.size() - i), &c);
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    i += static_cast<size_t>(n);
    const int w = utf8proc_charwidth(c);
    if (w == 0) continue;
    width += ambiguous_wide && isAmbiguous(c) ? 2 : static_cast<size_t>(w);
  }
  return width;
}

}  // namespace tav::entry::cli
