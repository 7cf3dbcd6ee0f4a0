// Display width of text in a terminal: how many columns the operator's
// shell uses for it, so that table columns line up.
#pragma once

#include <cstddef>
#include <string_view>

namespace tav::entry::cli {

// Columns the UTF-8 text takes: 2 for East Asian wide and fullwidth
// characters, 0 for combining, zero-width and control characters, 1 for
// others; characters of ambiguous width take 2 in an East Asian locale (see
// IsEastAsianLocale), 1 otherwise. An invalid byte takes 1.
size_t DisplayWidth(std::string_view utf8);

// Whether a locale name (a value of LC_ALL, LC_CTYPE or LANG such as
// "ja_JP.UTF-8") is Chinese, Japanese or Korean.
bool IsEastAsianLocale(std::string_view locale);

// Whether DisplayWidth counts ambiguous characters as 2. Decided at first use
// from LC_ALL, else LC_CTYPE, else LANG (the first one set and non-empty);
// SetAmbiguousWide overrides that decision for the whole process.
bool AmbiguousWide();
void SetAmbiguousWide(bool wide);

}  // namespace tav::entry::cli
