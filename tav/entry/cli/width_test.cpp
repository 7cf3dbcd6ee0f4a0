/*
 * Runs DisplayWidth over one table of strings twice, with ambiguous characters narrow and then
 * wide, and checks IsEastAsianLocale against a list of locale names. The width setting is shared
 * by the whole process, so the first test sets it before each pass and leaves it narrow at the
 * end.
 */
#include "tav/entry/cli/width.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tav::entry::cli {
namespace {

struct WidthCase {
  const char* name;
  std::string_view text;
  size_t narrow;  // outside East Asian locales
  size_t wide;    // in an East Asian locale
};

TEST(DisplayWidthTest, Columns) {
  // In the row with plus-minus inside a run, that sign's two bytes keep the first eight bytes off
  // the fast path: 6 letters, the sign and 4 letters give 6 + 1 + 4 = 11, or 12 when wide.
  const WidthCase cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "node list", 9, 9},
      {"CJK ideographs", "数据", 4, 4},
      {"fullwidth letter", "Ａ", 2, 2},
      {"hangul", "한국", 4, 4},
      {"combining acute", "e\u0301", 1, 1},  // U+0301 is ambiguous too, yet takes no column
      {"zero width space", "a\u200bb", 2, 2},
      {"control characters", "a\tb\x7f\u0085", 2, 2},
      // Runs of eight and more bytes, with the odd byte in various places.
      {"long ascii", "0123456789abcdefg", 17, 17},
      {"delete ends a run of eight", "abcdefg\x7f", 7, 7},
      {"control inside a run", "ab\x01" "cdefghij", 10, 10},
      {"tilde and space", "~~~~    ~", 9, 9},
      {"wide after a run", "abcdefgh数据", 12, 12},
      {"ambiguous inside a run", "abcdef\u00b1ghij", 11, 12},
      {"ambiguous: plus-minus", "\u00b1", 1, 2},
      {"ambiguous: greek", "αβ", 2, 4},
      {"ambiguous: box drawing", "─", 1, 2},
      {"ambiguous: private use", "\ue000", 1, 2},
      {"last ambiguous plane", "\U0010fffd", 1, 2},
      {"invalid bytes", "\xff\xfe", 2, 2},
      {"truncated sequence", "a\xe6\x95", 3, 3},
      {"surrogate encoded", "\xed\xa0\x80", 3, 3},
  };
  for (bool wide : {false, true}) {
    SetAmbiguousWide(wide);
    for (const WidthCase& c : cases) {
      EXPECT_EQ(DisplayWidth(c.text), wide ? c.wide : c.narrow) << c.name << " wide=" << wide;
    }
  }
  SetAmbiguousWide(false);
}

TEST(DisplayWidthTest, EastAsianLocales) {
  // The last two rows begin with "ko" and "ja", but a letter follows, so they name other
  // languages.
  const struct {
    std::string_view locale;
    bool east_asian;
  } cases[] = {
      {"ja_JP.UTF-8", true}, {"zh_CN", true},         {"zh_TW.Big5", true}, {"ko", true},
      {"ko_KR.eucKR", true}, {"en_US.UTF-8", false}, {"C", false},
      {"POSIX", false},      {"", false},             {"kok_IN", false},  {"jav", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEastAsianLocale(c.locale), c.east_asian) << c.locale;
  }
}

}  // namespace
}  // namespace tav::entry::cli
