/*
 * Reads a metrics scrape line by line into families and samples, and stops with an error at the
 * first broken rule it meets. HELP and TYPE lines find or create their family by name; a sample
 * line is parsed first and then placed under a family whose TYPE has already been read. Whether a
 * histogram's series are complete can't be told from one line, so that is checked once the last
 * line is in. The reader's state grows with the text, so one reader serves one text, and
 * ParseScrape makes a fresh one per call. Scrape's lookups work on the finished result alone.
 */
#include "tav/metrics/exposition_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace tav::metrics {

namespace {

bool metricChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Metric name rules minus the colon: "a:b" can name a metric but not a label.
bool labelChar(char c, bool first) { return c != ':' && metricChar(c, first); }

bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!metricChar(s[i], i == 0)) return false;
  }
  return true;
}

bool validLabelName(std::string_view s) {
  // "_a" passes but "__a" does not, although each of its characters would.
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!labelChar(s[i], i == 0)) return false;
  }
  return true;
}

// Takes all of s or nothing: "1.5x" gives nullopt because from_chars stops before the x. A number
// beyond the range of double fails through res.ec.
std::optional<double> parseValue(std::string_view s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // from_chars takes no leading plus, so "+5" is cut to "5" first.
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars would read words such as "inf" or "nan" as numbers; a first character that is a
  // letter is refused before it gets there.
  if (s.empty() || !(s[0] == '-' || s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Works on a copy, so the caller's labels keep the order in which they were written.
ScrapedLabels sorted(ScrapedLabels labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

// Labels as one comparable text.
std::string labelsKey(const ScrapedLabels& labels) {
  std::string key;
  for (const auto& [k, v] : sorted(labels)) {
    key += k;
    // The separators keep a="bc" and ab="c" apart, which would both give "abc" without them.
    key += '\x01';
    key += v;
    key += '\x02';
  }
  return key;
}

bool hasSuffix(std::string_view name, std::string_view base, std::string_view suffix) {
  // The size test makes name exactly base plus suffix; without it "x_y_sum" would match base "x".
  return name.size() == base.size() + suffix.size() && name.starts_with(base) && name.ends_with(suffix);
}

// Collects the scrape in out_ and beside it what the checks need: which family is current, which
// are closed and which series were seen. Read moves out_ away at the end, so a reader is used
// once.
class scrapeReader {
 public:
  Result<Scrape> Read(std::string_view text) {
    int lineNo = 0;
    while (!text.empty()) {
      ++lineNo;
      std::size_t end = text.find('\n');
      // An unfinished last line fails even if it would parse, as "x 1" may be the start of "x 15".
      if (end == std::string_view::npos) return fail(lineNo, "the last line does not end in a newline");
      std::string_view line = text.substr(0, end);
      // Moves on before the line is looked at, so that the continue statements below can't repeat
      // it.
      text.remove_prefix(end + 1);
      std::optional<std::string> err;
      if (line.empty()) continue;
      if (line.starts_with("# HELP ")) {
        err = help(line.substr(7));
      } else if (line.starts_with("# TYPE ")) {
        err = type(line.substr(7));
      } else if (line.starts_with('#')) {
        // Such a comment does not call enter, so it may stand between two lines of one family.
        continue;
      } else {
        err = sample(line, lineNo);
      }
      if (err) return fail(lineNo, *err);
    }
    // Waits for the end of the text because a missing +Inf bucket, _sum or _count shows only when
    // no more lines can follow. The errors already carry a line number, hence Fail and not fail.
    for (std::size_t i = 0; i < out_.families.size(); ++i) {
      if (out_.families[i].type != "histogram") continue;
      if (auto err = histogram(i)) return Fail(*err);
    }
    return std::move(out_);
  }

 private:
  static std::unexpected<Error> fail(int lineNo, const std::string& what) {
    return Fail("line " + std::to_string(lineNo) + ": " + what);
  }

  // Finds or adds a family and returns its index. out_.families, helped_ and lines_ grow together,
  // so entry i of each belongs to the same family. Callers keep the index across calls, not a
  // reference, since push_back may move the elements.
  std::size_t family(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) return it->second;
    out_.families.push_back(ScrapedFamily{std::string(name), "", "", {}});
    helped_.push_back(false);
    lines_.emplace_back();
    return index_[std::string(name)] = out_.families.size() - 1;
  }

  // The family i's lines start or go on here.
  std::optional<std::string> enter(std::size_t i) {
    // Going from family 0 to family 1 closes 0, and any later HELP, TYPE or sample line of 0 is
    // then an error.
    if (i == current_) return std::nullopt;
    if (closed_.contains(i)) return "the lines of family " + out_.families[i].name + " are not together";
    if (current_ != kNone) closed_.insert(current_);
    current_ = i;
    return std::nullopt;
  }

  std::optional<std::string> help(std::string_view rest) {
    std::size_t sp = rest.find(' ');
    std::string_view name = rest.substr(0, sp);
    // A HELP line with only a name is accepted and has an empty text.
    std::string_view text = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (!validMetricName(name)) return "invalid metric name \"" + std::string(name) + "\" in HELP";
    std::size_t i = family(name);
    if (auto err = enter(i)) return err;
    // Needs a flag of its own: an empty help text is allowed, so it can't tell whether HELP was
    // seen.
    if (helped_[i]) return "second HELP for " + std::string(name);
    helped_[i] = true;
    std::string& h = out_.families[i].help;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '\\') {
        h += text[k];
      } else if (k + 1 < text.size() && (text[k + 1] == '\\' || text[k + 1] == 'n')) {
        // The ++k steps over the escaped character, so two backslashes followed by n give one
        // backslash and the letter n, not a newline.
        h += text[++k] == 'n' ? '\n' : '\\';
      } else {
        return "invalid escape in HELP of " + std::string(name);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> type(std::string_view rest) {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return "TYPE without a type";
    std::string_view name = rest.substr(0, sp);
    std::string_view kind = rest.substr(sp + 1);
    if (!validMetricName(name)) return "invalid metric name \"" + std::string(name) + "\" in TYPE";
    static const std::set<std::string_view> kKinds{"counter", "gauge", "histogram", "summary", "untyped"};
    // All that follows the first blank must match, so a trailing blank makes the type unknown.
    if (!kKinds.contains(kind)) return "unknown type \"" + std::string(kind) + "\"";
    std::size_t i = family(name);
    if (auto err = enter(i)) return err;
    ScrapedFamily& f = out_.families[i];
    if (!f.type.empty()) return "second TYPE for " + f.name;
    if (!f.samples.empty()) return "TYPE of " + f.name + " after its samples";
    f.type = kind;
    return std::nullopt;
  }

  // The family of a sample: its own name's, or for a histogram or summary
  // the name without _bucket, _sum or _count.
  std::optional<std::size_t> owner(std::string_view name) const {
    auto it = index_.find(std::string(name));
    // A typed family with the full name wins, so a gauge x_count keeps its samples even beside a
    // histogram x. A family with only a HELP line has no type yet and is passed over.
    if (it != index_.end() && !out_.families[it->second].type.empty()) return it->second;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!name.ends_with(suffix)) continue;
      auto base = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
      if (base == index_.end()) continue;
      const std::string& t = out_.families[base->second].type;
      // x_bucket is not matched to a summary x, so place reports it as having no TYPE line.
      if (t == "histogram" || (t == "summary" && suffix != "_bucket")) return base->second;
    }
    return std::nullopt;
  }

  // Expects s at the opening brace and on success leaves it just after the closing one.
  std::optional<std::string> labels(std::string_view& s, ScrapedLabels& out) {
    auto blanks = [&s] {
      while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    };
    s.remove_prefix(1);  // {
    for (;;) {
      blanks();
      // Reached at the start and after each comma, so both {} and a trailing comma as in {a="1",}
      // are accepted.
      if (s.starts_with('}')) break;
      // The scan lets a digit come first so that the error shows the whole name, such as "1a";
      // validLabelName then refuses it.
      std::size_t n = 0;
      while (n < s.size() && labelChar(s[n], false)) ++n;
      std::string name(s.substr(0, n));
      if (!validLabelName(name)) return "invalid label name \"" + name + "\"";
      for (const auto& [k, v] : out) {
        if (k == name) return "label " + name + " given twice";
      }
      s.remove_prefix(n);
      blanks();
      if (!s.starts_with("=")) return "no = after label " + name;
      s.remove_prefix(1);
      blanks();
      if (!s.starts_with('"')) return "label value of " + name + " is not quoted";
      s.remove_prefix(1);
      std::string value;
      // Goes character by character to the closing quote, so a comma or brace inside the value is
      // plain text.
      for (;;) {
        if (s.empty()) return "label value of " + name + " is not closed";
        char c = s[0];
        s.remove_prefix(1);
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        // The empty test comes first because the backslash may be the last character of the line,
        // with no s[0] after it.
        if (s.empty() || (s[0] != '\\' && s[0] != '"' && s[0] != 'n')) {
          return "invalid escape in label value of " + name;
        }
        value += s[0] == 'n' ? '\n' : s[0];
        s.remove_prefix(1);
      }
      out.emplace_back(std::move(name), std::move(value));
      blanks();
      if (s.starts_with(',')) {
        s.remove_prefix(1);
        continue;
      }
      if (!s.starts_with('}')) return "no , or } after label value";
      break;
    }
    s.remove_prefix(1);  // }
    return std::nullopt;
  }

  std::optional<std::string> sample(std::string_view s, int lineNo) {
    ScrapedSample smp;
    if (auto err = parseSample(s, smp)) return err;
    return place(std::move(smp), lineNo);
  }

  // A sample line's name, labels and value; a timestamp is checked and
  // dropped.
  std::optional<std::string> parseSample(std::string_view s, ScrapedSample& smp) {
    std::size_t n = 0;
    while (n < s.size() && metricChar(s[n], n == 0)) ++n;
    smp.name = s.substr(0, n);
    if (smp.name.empty()) return "a sample line that does not start with a metric name";
    s.remove_prefix(n);
    if (s.starts_with('{')) {
      if (auto err = labels(s, smp.labels)) return err;
    }
    if (!s.starts_with(' ') && !s.starts_with('\t')) return "no blank before the value of " + smp.name;
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    std::size_t sp = s.find_first_of(" \t");
    auto value = parseValue(s.substr(0, sp));
    if (!value) return "value \"" + std::string(s.substr(0, sp)) + "\" of " + smp.name + " is not a number";
    smp.value = *value;
    if (sp != std::string_view::npos) {
      // Only one blank is dropped, and from_chars skips none, so a second blank or one at the
      // line's end fails: "x 1 " leaves ts empty.
      std::string_view ts = s.substr(sp + 1);
      int64_t t = 0;
      auto res = std::from_chars(ts.data(), ts.data() + ts.size(), t);
      if (ts.empty() || res.ec != std::errc() || res.ptr != ts.data() + ts.size()) {
        return "text after the value of " + smp.name + " is not a timestamp";
      }
    }
    return std::nullopt;
  }

  // Files a parsed sample under its family, checking that it belongs there.
  std::optional<std::string> place(ScrapedSample smp, int lineNo) {
    auto i = owner(smp.name);
    if (!i) return "sample " + smp.name + " has no TYPE line before it";
    if (auto err = enter(*i)) return err;
    ScrapedFamily& f = out_.families[*i];
    if (f.type == "histogram") {
      bool le = std::any_of(smp.labels.begin(), smp.labels.end(), [](const auto& l) { return l.first == "le"; });
      if (smp.name == f.name) return "histogram " + f.name + " has a sample without a suffix";
      bool bucket = hasSuffix(smp.name, f.name, "_bucket");
      // With these two checks a sample has le exactly when it is a bucket, which lets histogram
      // tell buckets by le alone.
      if (bucket && !le) return "bucket without le";
      if (!bucket && le) return "le given with " + smp.name;
    } else if (f.type != "summary" && smp.name != f.name) {
      return "sample " + smp.name + " in family " + f.name;
    }
    if (f.type == "counter" && smp.value < 0) return "counter " + smp.name + " is negative";
    // labelsKey sorts, so the same labels in another order still count as the same series.
    if (!series_.insert(smp.name + '\x03' + labelsKey(smp.labels)).second) {
      return "series " + smp.name + " written twice";
    }
    f.samples.push_back(std::move(smp));
    // Pushed together with the sample, so lines_[i][k] is the line of sample k when histogram runs
    // later.
    lines_[*i].push_back(lineNo);
    return std::nullopt;
  }

  // The buckets, sum and count of each series of histogram family i.
  std::optional<std::string> histogram(std::size_t i) {
    // Groups the samples by their labels without le, so x_bucket{a="1",le="5"} and x_count{a="1"}
    // meet in one series. The first loop checks the order within a series, the second that it is
    // complete.
    const ScrapedFamily& f = out_.families[i];
    struct series {
      std::vector<std::pair<double, double>> buckets;  // le, count
      std::optional<double> count;
      bool sum = false;
      int line = 0;
    };
    std::map<std::string, series> all;
    for (std::size_t k = 0; k < f.samples.size(); ++k) {
      const ScrapedSample& smp = f.samples[k];
      int lineNo = lines_[i][k];
      auto at = [lineNo](const std::string& what) { return "line " + std::to_string(lineNo) + ": " + what; };
      ScrapedLabels rest;
      std::optional<double> le;
      for (const auto& [name, value] : smp.labels) {
        // A NaN bound is refused because it compares false with every number and so has no place
        // in the order.
        if (name != "le") {
          rest.emplace_back(name, value);
        } else if (!(le = parseValue(value)) || std::isnan(*le)) {
          return at("bucket bound \"" + value + "\" is not a number");
        }
      }
      series& s = all[labelsKey(rest)];
      // Overwritten by each sample, so the errors of the second loop name the last line of the
      // series.
      s.line = lineNo;
      if (le) {
        if (s.count || s.sum) return at("bucket of " + f.name + " after its _sum or _count");
        // Equal bounds fail too: le="1" and le="1.0" differ as text and pass the series check, but
        // are the same bound.
        if (!s.buckets.empty() && !(s.buckets.back().first < *le)) {
          return at("bucket bounds of " + f.name + " do not increase");
        }
        // Counts are cumulative: 2, 5, 6 passes and 2, 5, 4 does not.
        if (!s.buckets.empty() && smp.value < s.buckets.back().second) {
          return at("bucket counts of " + f.name + " decrease");
        }
        s.buckets.emplace_back(*le, smp.value);
      } else if (smp.name.ends_with("_count")) {
        s.count = smp.value;
      } else {
        s.sum = true;
      }
    }
    for (const auto& [key, s] : all) {
      auto at = [&s](const std::string& what) { return "line " + std::to_string(s.line) + ": " + what; };
      // Bounds strictly increase by now, so +Inf can only be the last one.
      if (s.buckets.empty() || s.buckets.back().first != std::numeric_limits<double>::infinity()) {
        return at("a series of " + f.name + " has no +Inf bucket");
      }
      if (!s.count || !s.sum) return at("a series of " + f.name + " lacks _sum or _count");
      if (*s.count != s.buckets.back().second) return at("+Inf bucket of " + f.name + " differs from its _count");
    }
    return std::nullopt;
  }

  // Stands for no family before the first enter; no index gets this large.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Scrape out_;
  std::map<std::string, std::size_t> index_;
  std::vector<bool> helped_;
  std::vector<std::vector<int>> lines_;  // of each family's samples
  std::size_t current_ = kNone;
  std::set<std::size_t> closed_;
  std::set<std::string> series_;
};

}  // namespace

// Goes by family name, so "x_bucket" does not find histogram x. The pointer leads into families
// and holds only while that vector lives unchanged.
const ScrapedFamily* Scrape::Find(std::string_view name) const {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Goes by sample name, suffix included, and needs the full set of labels, not a part of it. Label
// values are compared as text, so le "5" does not find "5.0".
std::optional<double> Scrape::Value(std::string_view name, const ScrapedLabels& labels) const {
  ScrapedLabels want = sorted(labels);
  for (const auto& f : families) {
    for (const auto& s : f.samples) {
      if (s.name == name && sorted(s.labels) == want) return s.value;
    }
  }
  return std::nullopt;
}

Result<Scrape> ParseScrape(std::string_view text) { return scrapeReader().Read(text); }

}  // namespace tav::metrics
