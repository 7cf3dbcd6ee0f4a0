// Durations as text: decimal numbers with unit suffixes, e.g. 90s, 1m30s, 1.5h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tav::util {

// Parses an optionally signed sequence of numbers, each with an optional
// fraction and a unit out of ns, us, µs, ms, s, m, h. "0" alone is zero.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes d as hours, minutes and seconds with the seconds' fraction (up to
// nine digits, trailing zeros dropped), hours and minutes only once reached,
// e.g. 5m3.25s or 26h0m4.5s; below a second in ms, µs or ns.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tav::util
