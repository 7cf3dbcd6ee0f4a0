/*
 * Drives a Registry through registration, updates and scrapes, then checks the text that Write
 * produces, either literally, line by line through lineOf, or after ParseScrape has turned it back
 * into families and samples. Because that parser decides many of the results, the last tests feed
 * it broken and unusual text directly. Many tests walk a table of cases, and the loops that
 * register a metric per case build a fresh Registry each time, since a name can be taken only
 * once. The process tests run the /proc parsers on made-up text, then compare a live scrape with
 * the running test process itself.
 */
#include "tav/metrics/metrics.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tav/metrics/exposition_check.h"
#include "tav/metrics/process.h"

namespace tav::metrics {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN never equals itself, so results that involve it are checked as text, by bucket counts or
// with std::isnan, not by comparing with this constant.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first line of text that starts with prefix, without its newline.
std::string lineOf(const std::string& text, std::string_view prefix) {
  // Searching for the newline together with the prefix ties the match to the start of a line: "g "
  // must not match inside "# HELP g ". Only the first line has no newline before it, hence the
  // separate test.
  std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + std::string(prefix));
  // Leaves before npos could be used as an index below; the empty result then fails the caller's
  // comparison.
  if (at == std::string::npos) return "";
  if (text[at] == '\n') ++at;
  // If the line is the last and has no newline, find gives npos, and substr cuts the oversized
  // length at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// Each call is a new scrape and runs the callbacks again. A parse error is recorded as a failure
// without stopping the test, and the caller goes on with an empty Scrape.
Scrape parsed(const Registry& r) {
  auto s = ParseScrape(r.Write());
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : Scrape{};
}

// One family of every kind, with values that show each writing rule: whole
// and fractional numbers, a bound equal to an observation, children added
// out of order, a family without children, a callback adding to one
// sample twice.
void fillEveryKind(Registry& r) {
  auto& pings = r.AddCounter("zelt_pings_total", "Pings handled.");
  pings.Add(41);
  pings.Inc();
  // The newline in the help must come out as a backslash and an n, or the second half would start
  // a line of its own.
  auto& depth = r.AddGauge("zelt_queue_depth", "Events waiting.\nSecond line.");
  depth.Set(7);
  // 7 - 2.75 = 4.25, which a double holds exactly, so the expected text needs no tolerance.
  depth.Sub(2.75);
  auto& latency = r.AddHistogram("zelt_latency_seconds", "Handler latency.", {0.25, 1, 4});
  // 0.125 and 0.25 fall in the 0.25 bucket, 3 in the 4 bucket and 100 only in +Inf. Written
  // cumulatively that is 2, 2, 3, 4, and the sum is 103.375.
  for (double v : {0.125, 0.25, 3.0, 100.0}) latency.Observe(v);
  auto& requests = r.AddCounterFamily("zelt_http_requests_total", "HTTP requests.", {.names = {"method", "route"}});
  // POST is made before GET so that the expected text shows sorting by label values, not order of
  // creation. With may return nullptr once a family is full; two children are far below the
  // default limit of 100.
  requests.With({"POST", "/api/v1/peers"})->Add(3);
  requests.With({"GET", "/api/v1/nodes"})->Inc();
  auto& routes = r.AddHistogramFamily("zelt_route_seconds", "Time per route.", {.names = {"route"}}, {0.5});
  // 250 ms is observed as 0.25 and falls within the 0.5 bound; the 2 s below exceeds it and shows
  // in the +Inf bucket only.
  routes.With({"/b"})->ObserveDuration(250ms);
  routes.With({"/a"})->ObserveDuration(2s);
  // With is never called on this family, so only its HELP and TYPE lines are written.
  r.AddGaugeFamily("zelt_idle", "Never set.", {.names = {"who"}});
  // The preset children are never updated, yet appear with 0, and "a" comes before "b" although it
  // is listed second.
  r.AddCounterFamily("zelt_kinds_total", "Made at registration.", {.names = {"kind"}, .values = {{"b"}, {"a"}}});
  // The two ns2/online calls add up to one sample of 2, and ns1 is written first although it is
  // added second.
  r.AddGaugeCallback("zelt_nodes", "Nodes by namespace and state.", {"namespace", "state"}, [](Emitter& e) {
    e.Add({"ns2", "online"}, 1);
    e.Add({"ns1", "offline"}, 1);
    e.Add({"ns2", "online"}, 1);
  });
  r.AddCounterCallback("zelt_gateway_accepted_total", "Connections accepted.", [] { return 12; });
}

// What fillEveryKind must produce, byte for byte and in its order of registration, so the two
// change together. In a labelled histogram, le comes after the family's own labels.
constexpr std::string_view kEveryKind =
    "# HELP zelt_pings_total Pings handled.\n"
    "# TYPE zelt_pings_total counter\n"
    "zelt_pings_total 42\n"
    "# HELP zelt_queue_depth Events waiting.\\nSecond line.\n"
    "# TYPE zelt_queue_depth gauge\n"
    "zelt_queue_depth 4.25\n"
    "# HELP zelt_latency_seconds Handler latency.\n"
    "# TYPE zelt_latency_seconds histogram\n"
    "zelt_latency_seconds_bucket{le=\"0.25\"} 2\n"
    "zelt_latency_seconds_bucket{le=\"1\"} 2\n"
    "zelt_latency_seconds_bucket{le=\"4\"} 3\n"
    "zelt_latency_seconds_bucket{le=\"+Inf\"} 4\n"
    "zelt_latency_seconds_sum 103.375\n"
    "zelt_latency_seconds_count 4\n"
    "# HELP zelt_http_requests_total HTTP requests.\n"
    "# TYPE zelt_http_requests_total counter\n"
    "zelt_http_requests_total{method=\"GET\",route=\"/api/v1/nodes\"} 1\n"
    "zelt_http_requests_total{method=\"POST\",route=\"/api/v1/peers\"} 3\n"
    "# HELP zelt_route_seconds Time per route.\n"
    "# TYPE zelt_route_seconds histogram\n"
    "zelt_route_seconds_bucket{route=\"/a\",le=\"0.5\"} 0\n"
    "zelt_route_seconds_bucket{route=\"/a\",le=\"+Inf\"} 1\n"
    "zelt_route_seconds_sum{route=\"/a\"} 2\n"
    "zelt_route_seconds_count{route=\"/a\"} 1\n"
    "zelt_route_seconds_bucket{route=\"/b\",le=\"0.5\"} 1\n"
    "zelt_route_seconds_bucket{route=\"/b\",le=\"+Inf\"} 1\n"
    "zelt_route_seconds_sum{route=\"/b\"} 0.25\n"
    "zelt_route_seconds_count{route=\"/b\"} 1\n"
    "# HELP zelt_idle Never set.\n"
    "# TYPE zelt_idle gauge\n"
    "# HELP zelt_kinds_total Made at registration.\n"
    "# TYPE zelt_kinds_total counter\n"
    "zelt_kinds_total{kind=\"a\"} 0\n"
    "zelt_kinds_total{kind=\"b\"} 0\n"
    "# HELP zelt_nodes Nodes by namespace and state.\n"
    "# TYPE zelt_nodes gauge\n"
    "zelt_nodes{namespace=\"ns1\",state=\"offline\"} 1\n"
    "zelt_nodes{namespace=\"ns2\",state=\"online\"} 2\n"
    "# HELP zelt_gateway_accepted_total Connections accepted.\n"
    "# TYPE zelt_gateway_accepted_total counter\n"
    "zelt_gateway_accepted_total 12\n";

TEST(MetricsTest, WritesEveryKind) {
  Registry r;
  fillEveryKind(r);
  // Must come after fillEveryKind: the comparison below takes a prefix of the text, and values
  // that differ from run to run may only follow it.
  RegisterProcessMetrics(r);
  std::string text = r.Write();

  auto scrape = ParseScrape(text);
  ASSERT_TRUE(scrape) << scrape.error().text() << "\n" << text;
  // Registration order, then the process families, whose values vary.
  EXPECT_EQ(text.substr(0, kEveryKind.size()), kEveryKind);

  struct Case {
    const char* name;
    const char* type;
  };
  const Case process[] = {
      {"process_cpu_seconds_total", "counter"}, {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"}, {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},             {"process_threads", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // The values are not compared here, only that each family is present with its type and exactly
  // one sample.
  for (const auto& c : process) {
    const ScrapedFamily* f = scrape->Find(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->samples.size(), 1u) << c.name;
  }
  // Nine families come from fillEveryKind and seven from the table above. The total also catches a
  // process family that the table does not list, so a new family on either side changes this line.
  EXPECT_EQ(scrape->families.size(), 9u + std::size(process));
}

TEST(MetricsTest, WritesNumbers) {
  struct Case {
    double value;
    const char* want;
  };
  // Negative zero loses its sign. Whole values are written out in full at 9.5e15 but with an
  // exponent at 1e20. Fractions get just the digits needed to read back the same double, as with
  // 1/3.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {-9.5e15, "-9500000000000000"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
  };
  for (const auto& c : cases) {
    Registry r;
    r.AddGauge("g", "").Set(c.value);
    // Comparing text rather than numbers lets the NaN case work like the others and tells "0" from
    // "-0".
    EXPECT_EQ(lineOf(r.Write(), "g "), std::string("g ") + c.want) << c.value;
  }
}

TEST(MetricsTest, CountersOnlyGoUpAndStayExact) {
  struct Case {
    const char* what;
    std::function<void(Counter&)> update;
    const char* want;
  };
  // The first two counts fail if the value passes through a double on its way to the text: 2^53 +
  // 1 would round to 9007199254740992. The first is 2^64 - 1, the largest count a uint64_t holds.
  const Case cases[] = {
      {"beyond 2^53", [](Counter& c) { c.Add(uint64_t{18446744073709551615u}); }, "18446744073709551615"},
      {"2^53 + 1", [](Counter& c) { c.Add(uint64_t{1} << 53), c.Inc(); }, "9007199254740993"},
      {"negative ignored", [](Counter& c) { c.Add(5), c.Add(-2); }, "5"},
      {"zero", [](Counter& c) { c.Add(0); }, "0"},
  };
  for (const auto& c : cases) {
    Registry r;
    c.update(r.AddCounter("c_total", ""));
    EXPECT_EQ(lineOf(r.Write(), "c_total "), std::string("c_total ") + c.want) << c.what;
  }
}

TEST(MetricsTest, EscapesHelpAndLabelValues) {
  struct Case {
    std::string text;  // used as help and as label value
    const char* help;
    const char* label;
  };
  // Help escapes backslashes and newlines; label values escape double quotes as well. In the fifth
  // case the text already holds a backslash followed by n, and the backslash must be doubled or a
  // reader would take the pair for a newline.
  const Case cases[] = {
      {"plain words", "plain words", "plain words"},
      {"C:\\dir\\", "C:\\\\dir\\\\", "C:\\\\dir\\\\"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"one\ntwo\n", "one\\ntwo\\n", "one\\ntwo\\n"},
      {"\\n is not a newline", "\\\\n is not a newline", "\\\\n is not a newline"},
      {"crème brûlée", "crème brûlée", "crème brûlée"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Registry r;
    r.AddGaugeFamily("g", c.text, {.names = {"l"}}).With({c.text})->Set(1);
    std::string text = r.Write();
    // With empty help the blank after the name is still written, so the wanted line ends in a
    // space.
    EXPECT_EQ(lineOf(text, "# HELP g"), std::string("# HELP g ") + c.help) << c.text;
    EXPECT_EQ(lineOf(text, "g{"), std::string("g{l=\"") + c.label + "\"} 1") << c.text;

    // Reading the text back must return the original string, which shows that writer and parser
    // agree on the escapes beyond the literal forms above.
    Scrape back = parsed(r);
    // An assertion, because the next line indexes the first family.
    ASSERT_EQ(back.families.size(), 1u);
    EXPECT_EQ(back.families[0].help, c.text);
    EXPECT_EQ(back.Value("g", {{"l", c.text}}), 1) << c.text;
  }
}

TEST(MetricsTest, HistogramBucketHoldsValuesUpToItsBound) {
  struct Case {
    double value;
    double bucket;  // the smallest le whose count holds it
  };
  // Negative infinity belongs to the first bucket, while NaN and positive infinity belong to +Inf
  // alone. A value just above a bound moves on: 1.0000001 gives 0 for le="1" and 1 for "2", "5"
  // and "+Inf".
  const Case cases[] = {
      {-kInf, 1}, {-10, 1}, {0.5, 1}, {1, 1}, {1.0000001, 2}, {5, 5}, {5.1, kInf}, {kInf, kInf}, {kNaN, kInf},
  };
  for (const auto& c : cases) {
    // A new registry per value, so the histogram holds a single observation and every cumulative
    // count is 0 or 1.
    Registry r;
    r.AddHistogram("h", "", {1, 2, 5}).Observe(c.value);
    Scrape s = parsed(r);
    for (std::string le : {"1", "2", "5", "+Inf"}) {
      double bound = le == "+Inf" ? kInf : std::stod(le);
      // Buckets are written cumulatively, so each bound from c.bucket upwards must show the
      // observation, and none below it may.
      EXPECT_EQ(s.Value("h_bucket", {{"le", le}}), bound >= c.bucket ? 1 : 0) << c.value << " le=" << le;
    }
    // The count includes NaN too, since it falls in the +Inf bucket.
    EXPECT_EQ(s.Value("h_count"), 1) << c.value;
  }
}

TEST(MetricsTest, BoundsMayEndInInfinity) {
  Registry r;
  // The given +Inf has to merge with the implied one. 3 lies above the only finite bound, so the
  // buckets read 0 and 1.
  r.AddHistogram("h", "", {1, kInf}).Observe(3);
  std::string text = r.Write();
  EXPECT_EQ(lineOf(text, "h_bucket{le=\"1\"}"), "h_bucket{le=\"1\"} 0");
  EXPECT_EQ(lineOf(text, "h_bucket{le=\"+Inf\"}"), "h_bucket{le=\"+Inf\"} 1");
  EXPECT_TRUE(ParseScrape(text)) << text;  // a second +Inf bucket would fail
}

TEST(MetricsTest, WithKeepsOneChildPerLabelValues) {
  Registry r;
  auto& f = r.AddCounterFamily("c_total", "", {.names = {"a", "b"}});
  Counter* first = f.With({"x", "y"});
  ASSERT_NE(first, nullptr);
  std::string x = "x";
  // The lookup goes by content: x is a separate string, yet it must find the child made from the
  // literal.
  EXPECT_EQ(f.With({x, "y"}), first);
  // Values are matched to label names by position, so swapping them names another child.
  EXPECT_NE(f.With({"y", "x"}), first);
  // An empty string is a value of its own, not a missing one.
  EXPECT_NE(f.With({"x", ""}), first);
}

TEST(MetricsTest, FamiliesHoldNoMoreChildrenThanTheirLimit) {
  Registry r;
  // Starts with one of its two places taken, so one more value fits. The family below starts full
  // and is thereby closed to any value but its presets.
  auto& open = r.AddGaugeFamily("open", "", {.names = {"k"}, .values = {{"a"}}, .limit = 2});
  auto& closed = r.AddGaugeFamily("closed", "", {.names = {"k"}, .values = {{"a"}, {"b"}}, .limit = 2});
  struct Case {
    Family<Gauge>* family;
    const char* value;
    bool made;
  };
  // In order: a new value is refused only once the family is full, and a
  // value it holds is always found.
  const Case cases[] = {
      {&open, "a", true},  {&open, "b", true},  {&open, "c", false},
      {&open, "b", true},  {&closed, "a", true}, {&closed, "c", false},
  };
  // For the open family, a is found, b takes the last place, c is refused and b is still found.
  // The increments leave a at 1 and b at 2, which the scrape confirms.
  for (const auto& c : cases) {
    Gauge* g = c.family->With({c.value});
    EXPECT_EQ(g != nullptr, c.made) << c.value;
    if (g != nullptr) g->Inc();
  }
  Scrape s = parsed(r);
  EXPECT_EQ(s.Value("open", {{"k", "a"}}), 1);
  EXPECT_EQ(s.Value("open", {{"k", "b"}}), 2);
  // A refused value leaves no sample at all, which is different from a sample of 0.
  EXPECT_EQ(s.Value("open", {{"k", "c"}}), std::nullopt);
  // b was preset but never asked for, so it is written as 0.
  EXPECT_EQ(s.Value("closed", {{"k", "b"}}), 0);
  EXPECT_EQ(s.Value("closed", {{"k", "c"}}), std::nullopt);
}

TEST(MetricsTest, CallbacksReadAtScrapeTime) {
  Registry r;
  std::atomic<int64_t> depth{3};
  std::atomic<uint64_t> accepted{7};
  int calls = 0;
  // The registry keeps a reference to the atomic, not its value, so the store between the two
  // scrapes shows in the second.
  r.AddGaugeCallback("depth", "", depth);
  r.AddCounterCallback("accepted_total", "", accepted);
  // Returns how often it has been called: the value 2 after two scrapes shows that each scrape
  // reads the callback once.
  r.AddGaugeCallback("calls", "", [&calls] { return ++calls; });
  r.AddGaugeCallback("none", "", {"k"}, [](Emitter&) {});

  Scrape first = parsed(r);
  depth = -2;
  accepted = 9;
  Scrape second = parsed(r);
  // Checked after both scrapes: the first Scrape holds its own numbers and does not follow later
  // stores.
  EXPECT_EQ(first.Value("depth"), 3);
  EXPECT_EQ(second.Value("depth"), -2);
  EXPECT_EQ(first.Value("accepted_total"), 7);
  EXPECT_EQ(second.Value("accepted_total"), 9);
  EXPECT_EQ(second.Value("calls"), 2);
  // A family whose callback adds nothing is still announced, so Find returns it with an empty list
  // of samples.
  ASSERT_NE(second.Find("none"), nullptr);
  EXPECT_TRUE(second.Find("none")->samples.empty());
}

TEST(MetricsTest, ChecksNamesAndBounds) {
  struct Case {
    const char* what;
    // The check runs while the table is being built. It only returns a Status, so bad names can be
    // tried here without ending the process.
    Status got;
    const char* want;  // part of the error; empty when accepted
  };
  using L = std::vector<std::string>;
  // The accepted rows mark the edges of the rules: le is refused only for histograms, and +Inf is
  // allowed only as the last bound.
  const Case cases[] = {
      {"name with colon and digits", CheckName("a:b_c1"), ""},
      {"name starting with colon", CheckName(":x"), ""},
      {"empty name", CheckName(""), "invalid metric name"},
      {"name starting with a digit", CheckName("1x"), "invalid metric name \"1x\""},
      {"name with a dash", CheckName("a-b"), "invalid metric name"},
      {"name with a space", CheckName("a b"), "invalid metric name"},
      {"name with a dot", CheckName("a.b"), "invalid metric name"},
      {"labels with underscore and digits", CheckLabels(L{"_a1", "B"}, false), ""},
      {"no labels", CheckLabels(L{}, true), ""},
      {"le outside a histogram", CheckLabels(L{"le"}, false), ""},
      {"empty label", CheckLabels(L{""}, false), "invalid label name"},
      {"label with a colon", CheckLabels(L{"a:b"}, false), "invalid label name \"a:b\""},
      {"label starting with a digit", CheckLabels(L{"1a"}, false), "invalid label name"},
      {"reserved label", CheckLabels(L{"__name"}, false), "invalid label name"},
      {"label given twice", CheckLabels(L{"a", "b", "a"}, false), "\"a\" given twice"},
      {"histogram labelled le", CheckLabels(L{"k", "le"}, true), "label name le"},
      {"no bounds", CheckBounds({}), ""},
      {"bounds ending in +Inf", CheckBounds(std::vector<double>{-1, 0, kInf}), ""},
      {"only +Inf", CheckBounds(std::vector<double>{kInf}), ""},
      {"equal bounds", CheckBounds(std::vector<double>{1, 1}), "not strictly increasing"},
      {"decreasing bounds", CheckBounds(std::vector<double>{2, 1}), "not strictly increasing"},
      {"NaN bound", CheckBounds(std::vector<double>{1, kNaN}), "NaN"},
      {"+Inf before the last bound", CheckBounds(std::vector<double>{1, kInf, 2}), "not strictly increasing"},
  };
  for (const auto& c : cases) {
    if (*c.want == '\0') {
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().text();
    } else {
      // An assertion, because the error text read next exists only when the check failed.
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_THAT(c.got.error().text(), ::testing::HasSubstr(c.want)) << c.what;
    }
  }
}

// Mistakes in using a registry end the process with the reason.
TEST(MetricsDeathTest, MisuseEndsTheProcess) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> misuse;
    const char* want;  // a pattern of the log line
  };
  // Three cases depend on the metrics that the loop below registers first. A histogram also takes
  // its _bucket, _sum and _count names, so clashes are tried both ways: a counter named
  // hist_bucket, and a histogram named spent whose _sum is already taken.
  const Case cases[] = {
      {"bad name", [](Registry& r) { r.AddGauge("a-b", ""); }, "invalid metric name \"a-b\""},
      {"bad label", [](Registry& r) { r.AddGaugeFamily("g", "", {.names = {"a b"}}); }, "invalid label name"},
      {"bad bounds", [](Registry& r) { r.AddHistogram("h", "", {2, 1}); }, "not strictly increasing in metric h"},
      {"name taken", [](Registry& r) { r.AddCounterCallback("taken", "", [] { return 1; }); },
       "\"taken\" is registered twice"},
      {"name of a histogram's buckets", [](Registry& r) { r.AddCounter("hist_bucket", ""); },
       "\"hist_bucket\" is registered twice"},
      {"histogram over a taken _sum", [](Registry& r) { r.AddHistogram("spent", "", {1}); },
       "\"spent_sum\" is registered twice"},
      {"too few label values", [](Registry& r) { r.AddCounterFamily("c", "", {.names = {"a", "b"}}).With({"x"}); },
       "got 1 label values for the 2 label names of c"},
      {"preset with too many values",
       [](Registry& r) { r.AddCounterFamily("c", "", {.names = {"a"}, .values = {{"x", "y"}}}); },
       "got 2 label values"},
      {"more presets than the limit",
       [](Registry& r) { r.AddCounterFamily("c", "", {.names = {"a"}, .values = {{"x"}, {"y"}}, .limit = 1}); },
       "more label values than its limit"},
      {"callback with wrong values",
       [](Registry& r) {
         // Registration cannot see this mistake: e.Add(1) passes no label values, which comes out
         // only when a scrape runs the callback. Hence the call to Write.
         r.AddGaugeCallback("g", "", {"a"}, [](Emitter& e) { e.Add(1); });
         r.Write();
       },
       "got 0 label values for the 1 label names of g"},
  };
  for (const auto& c : cases) {
    // EXPECT_EXIT runs the misuse in a child process, so the loop survives each case. A misuse
    // that merely returned would fail the test, since the child must exit with code 1 and a
    // matching message.
    Registry r;
    r.AddCounter("taken", "");
    r.AddHistogram("hist", "", {1});
    r.AddCounter("spent_sum", "");
    // The logger writes to stdout; the death test reads stderr.
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          c.misuse(r);
        },
        ::testing::ExitedWithCode(1), c.want)
        << c.what;
  }
}

// Runs under TSan too: updates from several threads while another scrapes.
TEST(MetricsTest, ConcurrentUpdatesAddUpExactly) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 21000;  // a multiple of 3, for the sum below
  constexpr int kScrapes = 20;
  Registry r;
  auto& counter = r.AddCounter("c_total", "");
  auto& gauge = r.AddGauge("g", "");
  auto& hist = r.AddHistogram("h", "", {1, 2});
  auto& family = r.AddCounterFamily("f_total", "", {.names = {"k"}});
  // Reads the counter during each scrape while the threads are still adding to it, so callbacks
  // are part of the concurrent load.
  r.AddGaugeCallback("cb", "", [&counter] { return static_cast<double>(counter.Value()); });

  // Sized before the threads start: each thread writes only its own element, and the vector never
  // reallocates under them.
  std::vector<Counter*> children(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Everything else is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      // All threads ask for the same new child at about the same time, and exactly one may be
      // made; the pointers are compared after the join.
      children[t] = family.With({"shared"});
      for (int i = 0; i < kRounds; ++i) {
        // Each round adds 1 + 2 = 3 to the counter and 2 - 1 = 1 to the gauge, which gives the
        // totals 3n and n below.
        counter.Inc();
        counter.Add(2);
        gauge.Add(2);
        gauge.Sub(1);
        hist.Observe(0.5 * (i % 3 + 1));  // 0.5, 1 and 1.5: two in le=1, one in le=2
        children[t]->Inc();
      }
    });
  }
  // Touched only by the scraper until it is joined, so it needs no lock.
  std::vector<std::string> broken;
  std::thread scraper([&] {
    for (int i = 0; i < kScrapes; ++i) {
      // The text must be well formed in the middle of updates as well. ParseScrape rejects
      // decreasing bucket counts and a _count that differs from the +Inf bucket, so a scrape that
      // mixed two moments there would show up.
      auto s = ParseScrape(r.Write());
      if (!s) broken.push_back(s.error().text());
    }
  });
  for (auto& t : threads) t.join();
  scraper.join();

  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(broken.empty()) << broken.front();
  for (Counter* c : children) EXPECT_EQ(c, children[0]);
  // 4 * 21000 = 84000. This and 3n = 252000 are whole numbers that a double holds exactly, so
  // plain equality works.
  const double n = double{kThreads} * kRounds;
  EXPECT_EQ(counter.Value(), 3 * n);
  EXPECT_EQ(gauge.Value(), n);
  EXPECT_EQ(children[0]->Value(), n);
  EXPECT_EQ(hist.Count(), uint64_t{kThreads} * kRounds);
  Scrape s = parsed(r);
  EXPECT_EQ(s.Value("c_total"), 3 * n);
  // The observations are multiples of 0.5, so the additions are exact in whatever order the
  // threads make them.
  EXPECT_EQ(s.Value("h_sum"), n);  // 0.5 + 1 + 1.5 per three rounds
  // Per thread, 0.5 is observed (21000 + 2) / 3 = 7000 times and 1 is observed (21000 + 1) / 3 =
  // 7000 times, in integer division. Four threads make 56000; the 1.5s belong to the next bucket.
  EXPECT_EQ(s.Value("h_bucket", {{"le", "1"}}), kThreads * ((kRounds + 2) / 3 + (kRounds + 1) / 3));
  EXPECT_EQ(s.Value("h_bucket", {{"le", "+Inf"}}), n);
  EXPECT_EQ(s.Value("cb"), 3 * n);
}

// A /proc/<pid>/stat line with the given command name, times and threads.
std::string statLine(std::string_view comm, int utime, int stime, int threads, int start) {
  // Supplies the first three fields (pid, name and state), so the loop continues with field 4.
  std::string line = "4242 (" + std::string(comm) + ") S";
  for (int field = 4; field <= 52; ++field) {
    // Fields without an argument hold their own position, so a parser that is off by one would
    // read, say, 13 in place of utime.
    int v = field == 14 ? utime : field == 15 ? stime : field == 20 ? threads : field == 22 ? start : field;
    line += " " + std::to_string(v);
  }
  return line + "\n";
}

TEST(ProcessTest, ParsesStatFromTheLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<ProcStat> want;
  };
  // The second name contains ") S 1 2 (", which looks like the end of a name followed by fields;
  // stopping at the first parenthesis would misread it. The rejected lines have no parentheses,
  // end after field 15, or hold an x where field 14 belongs.
  const Case cases[] = {
      {statLine("zelt", 150, 25, 6, 9000), ProcStat{150, 25, 6, 9000}},
      {statLine("a b) S 1 2 (c", 7, 8, 1, 9), ProcStat{7, 8, 1, 9}},
      {statLine(")", 1, 2, 3, 4), ProcStat{1, 2, 3, 4}},
      {"4242 zelt S 1 2 3\n", std::nullopt},
      {"4242 (zelt) S 1 2 3 4 5 6 7 8 9 10 11 12\n", std::nullopt},
      {"4242 (zelt) S 4 5 6 7 8 9 10 11 12 13 x 15 16 17 18 19 20 21 22\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Both sides are empty here, so there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->utime, c.want->utime) << c.text;
    EXPECT_EQ(got->stime, c.want->stime) << c.text;
    EXPECT_EQ(got->threads, c.want->threads) << c.text;
    EXPECT_EQ(got->starttime, c.want->starttime) << c.text;
  }
}

TEST(ProcessTest, ParsesBootTime) {
  // The key must match as a whole word, so btimex does not count, and the line may end without a
  // newline.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", 1700000000},
      {"btime 42", 42},
      {"cpu 1\nbtimex 5\n", std::nullopt},
      {"btime soon\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBootTime(text), want) << text;
}

TEST(ProcessTest, ValuesArePlausible) {
  Registry r;
  RegisterProcessMetrics(r);
  Scrape s = parsed(r);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  // The defaults given to value_or in this test are chosen so that a missing sample fails its
  // comparison: -1 is not >= 0 here, and 0 is not > 0 on the next line.
  EXPECT_GE(s.Value("process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_GT(s.Value("process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GE(s.Value("process_virtual_memory_bytes").value_or(0), s.Value("process_resident_memory_bytes").value_or(1));
  double fds = s.Value("process_open_fds").value_or(0);
  // Standard input, output and error are expected to be open.
  EXPECT_GE(fds, 3);
  EXPECT_GE(s.Value("process_max_fds").value_or(0), fds);
  double start = s.Value("process_start_time_seconds").value_or(0);
  EXPECT_LE(start, now + 1);  // the clock ticks of the start round
  // The lower bound catches a start time counted from boot instead of from 1970, which would be
  // far smaller.
  EXPECT_GT(start, now - 3600);

  // One thread more while a thread waits.
  double threads = s.Value("process_threads").value_or(0);
  EXPECT_GE(threads, 1);
  std::promise<void> release;
  // The thread blocks on the future and so stays alive, and counted, during the scrape below.
  std::thread waiter([done = release.get_future()] { done.wait(); });
  // Not an assertion: returning here would destroy a thread that is still joinable, which ends the
  // process.
  EXPECT_EQ(parsed(r).Value("process_threads"), threads + 1);
  // Must come before the join, or the waiter would never finish and the join would block for good.
  release.set_value();
  waiter.join();

  // Counted another way: every descriptor below the limit that is open.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  double open = 0;
  // Capped at 65536 descriptors, since the limit may be so large that trying each one would take
  // very long.
  for (rlim_t fd = 0; fd < std::min<rlim_t>(lim.rlim_cur, 1 << 16); ++fd) {
    // F_GETFD changes nothing and fails for a number that is not open.
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  // fds comes from the first scrape, so anything that scrape opened only to do its counting is
  // closed by now and must not be part of its figure.
  EXPECT_EQ(fds, open);
}

// The checker must fail what a scraper would reject, or the tests that
// rely on it prove nothing.
TEST(ExpositionCheckTest, RejectsBrokenText) {
  struct Case {
    const char* text;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"# TYPE a counter\na 1", "line 2: the last line does not end in a newline"},
      {"a 1\n", "line 1: sample a has no TYPE line before it"},
      {"# HELP a x\na 1\n", "no TYPE"},
      {"# TYPE a counter\n# TYPE a gauge\n", "line 2: second TYPE"},
      {"# HELP a x\n# HELP a y\n", "second HELP"},
      {"# HELP a bad \\t escape\n", "invalid escape in HELP"},
      {"# TYPE 1a counter\n", "invalid metric name"},
      {"# TYPE a meter\n", "unknown type"},
      {"# TYPE a gauge\na{1x=\"v\"} 1\n", "invalid label name"},
      {"# TYPE a gauge\na{__x=\"v\"} 1\n", "invalid label name"},
      {"# TYPE a gauge\na{l=\"v\",l=\"w\"} 1\n", "given twice"},
      {"# TYPE a gauge\na{l=\"\\t\"} 1\n", "invalid escape"},
      {"# TYPE a gauge\na{l=\"v} 1\n", "not closed"},
      {"# TYPE a gauge\na{l=v} 1\n", "not quoted"},
      {"# TYPE a gauge\na{l=\"v\" m=\"w\"} 1\n", "no , or }"},
      {"# TYPE a gauge\na 1x\n", "not a number"},
      {"# TYPE a gauge\na Inf\n", "not a number"},
      {"# TYPE a gauge\na\n", "no blank"},
      {"# TYPE a gauge\na 1 soon\n", "not a timestamp"},
      {"# TYPE a gauge\na{l=\"v\"} 1\na{l=\"v\"} 2\n", "written twice"},
      {"# TYPE a counter\na -1\n", "negative"},
      {"# TYPE a gauge\n# TYPE b gauge\na 1\n", "line 3: the lines of family a are not together"},
      {"# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# HELP a late\n", "not together"},
      {"# TYPE a gauge\na_sum 1\n", "a_sum has no TYPE"},
      {"# TYPE h histogram\nh 1\n", "without a suffix"},
      {"# TYPE h histogram\nh_sum{le=\"1\"} 1\n", "le given"},
      {"# TYPE h histogram\nh_bucket 1\n", "bucket without le"},
      {"# TYPE h histogram\nh_bucket{le=\"x\"} 1\n", "bucket bound \"x\" is not a number"},
      {"# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n",
       "line 3: bucket bounds of h do not increase"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n", "bucket counts of h decrease"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf bucket"},
      {"# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n", "lacks _sum or _count"},
      {"# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n", "differs from its _count"},
      {"# TYPE h histogram\nh_sum 1\nh_count 0\n", "no +Inf bucket"},
      {"# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\nh_bucket{le=\"+Inf\"} 1\n",
       "written twice"},
  };
  for (const auto& c : cases) {
    auto got = ParseScrape(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << c.text << "\ngot: " << got.error().text();
  }
}

TEST(ExpositionCheckTest, ReadsWhatTheFormatAllows) {
  // Uses forms that are allowed though unusual: a plain comment, a blank line, a comma after the
  // last label, a timestamp, a plus sign with an exponent, and an untyped family. C++ escaping
  // lies on top of the format's own, so the first x value reads back as q, a double quote, a
  // backslash and a newline.
  const char* text =
      "# A comment.\n"
      "\n"
      "# HELP a Back\\\\slash and\\nnewline.\n"
      "# TYPE a counter\n"
      "a{x=\"q\\\"\\\\\\n\",y=\"2\",} 3 1700000000000\n"
      "a{x=\"\",y=\"2\"} +1.5e3\n"
      "# TYPE h histogram\n"
      "h_bucket{k=\"v\",le=\"0.5\"} 0\n"
      "h_bucket{k=\"v\",le=\"+Inf\"} 2\n"
      "h_sum{k=\"v\"} NaN\n"
      "h_count{k=\"v\"} 2\n"
      "# TYPE u untyped\n"
      "u -Inf\n";
  auto s = ParseScrape(text);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_NE(s->Find("a"), nullptr);
  EXPECT_EQ(s->Find("a")->help, "Back\\slash and\nnewline.");
  // The labels are asked for in a different order than they are written in, which must not matter.
  EXPECT_EQ(s->Value("a", {{"y", "2"}, {"x", "q\"\\\n"}}), 3);
  EXPECT_EQ(s->Value("a", {{"x", ""}, {"y", "2"}}), 1500);
  // x must match in full: "q" is only the start of a value that exists, so nothing is found.
  EXPECT_EQ(s->Value("a", {{"x", "q"}, {"y", "2"}}), std::nullopt);
  EXPECT_EQ(s->Value("h_bucket", {{"k", "v"}, {"le", "+Inf"}}), 2);
  // The default of 0 is not NaN, so a missing sample fails here too.
  EXPECT_TRUE(std::isnan(s->Value("h_sum", {{"k", "v"}}).value_or(0)));
  EXPECT_EQ(s->Value("u"), -kInf);
  // The _bucket, _sum and _count samples all belong to h, leaving the families a, h and u.
  EXPECT_EQ(s->families.size(), 3u);
}

}  // namespace
}  // namespace tav::metrics
