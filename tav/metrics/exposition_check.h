// A strict reader of the metrics text format (0.0.4) for tests: it parses
// a scrape and checks the rules a scraper relies on, so that a test can both
// assert that a /metrics body is well formed and look up its values. It
// shares no code with the writer, so it catches the writer's faults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/error.h"

namespace tav::metrics {

using ScrapedLabels = std::vector<std::pair<std::string, std::string>>;

struct ScrapedSample {
  std::string name;      // with its suffix, e.g. x_bucket
  ScrapedLabels labels;  // unescaped, in the order written
  double value = 0;
};

struct ScrapedFamily {
  std::string name;
  std::string help;  // unescaped
  std::string type;
  std::vector<ScrapedSample> samples;
};

struct Scrape {
  std::vector<ScrapedFamily> families;  // in the order written

  const ScrapedFamily* Find(std::string_view name) const;
  // The value of the sample with this name and these labels in any order.
  std::optional<double> Value(std::string_view name, const ScrapedLabels& labels = {}) const;
};

// Parses text, failing with "line N: what" on the first broken rule:
// - every line ends in a newline; blank lines and other comments are skipped;
// - HELP and TYPE at most once per family, TYPE before the family's first
//   sample; the type is counter, gauge, histogram, summary or untyped;
// - every sample reads `name{label="value",...} value [timestamp]` with valid
//   metric and label names, no label twice, only the escapes \\ \" \n, a
//   number, +Inf, -Inf or NaN as value; its family has a TYPE line before
//   it; a family's lines stand together; no series is written twice;
// - a counter is not negative;
// - a histogram's samples are name_bucket (with le), name_sum and
//   name_count; per series its buckets have increasing bounds ending with
//   +Inf, counts that do not decrease, and a +Inf count equal to _count.
Result<Scrape> ParseScrape(std::string_view text);

}  // namespace tav::metrics
