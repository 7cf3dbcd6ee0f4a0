/*
 * Keeps metrics and writes them in the text exposition format. A Registry holds families in the
 * order of registration; a family has either children, one per combination of label values, or a
 * callback that supplies its values at each scrape. Every registration ends in add, which checks
 * the names before Write can see the family. Counters and histograms keep their numbers in atomics
 * read in relaxed order, so a scrape is not a picture of one instant. The registry's mutex guards
 * the list of families and the names taken, and each family's own mutex guards its children.
 */
#include "tav/metrics/metrics.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "tav/pkg/log/log.h"

namespace tav::metrics {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The colon is for metric names only: CheckName passes true for it and CheckLabels false.
bool nameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

// Registration mistakes are the caller's, found at start-up.
[[noreturn]] void programmingError(const Error& err) { log::Fatalf("metrics: %s", err.text()); }

// Runs on every With and Add, so a wrong number of values ends the process at that call, also
// after start-up. appendSeries depends on this, as it reads values at the positions of the names.
void checkValueCount(std::string_view family, std::size_t got, std::size_t want) {
  if (got != want) {
    programmingError(Error("got " + std::to_string(got) + " label values for the " + std::to_string(want) +
                           " label names of " + std::string(family)));
  }
}

// The bounds without a last +Inf, which every histogram has anyway.
std::vector<double> finiteBounds(std::vector<double> bounds) {
  // A Histogram adds a +Inf cell past its last bound, so {1, 5, +Inf} would otherwise be written
  // with two +Inf buckets.
  if (!bounds.empty() && bounds.back() == kInf) bounds.pop_back();
  return bounds;
}

void appendInteger(std::string& out, auto v) {
  // Enough for any 64-bit integer, which takes at most 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Integral values as integers, others as the shortest text that reads back
// as the same double.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 0x1p63) {
    // The limit of 2^63 keeps the cast defined: 3.0 is written as 3, while 1e19 does not fit an
    // int64_t and takes the branch below.
    appendInteger(out, static_cast<int64_t>(v));
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

void appendHelp(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // A raw newline would end the HELP line and leave the rest of the text as a line of its own.
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Escapes the quote too, which appendHelp leaves as it is: here a bare one would end the value
// early.
void appendLabelValue(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A bucket's bound as its le label: the extra label after the family's.
struct extraLabel {
  std::string_view name;
  double value = 0;
};

// Writes `name{labels} ` up to the value.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& names, const std::vector<std::string>& values,
                  const extraLabel* extra = nullptr) {
  // names and values must be of equal length. Without labels and extra the braces are left out, so
  // a plain counter reads "x 5"; the name a with value 1 and a bound of 5 give
  // x_bucket{a="1",le="5"}.
  out += name;
  out += suffix;
  if (!names.empty() || extra != nullptr) {
    out += '{';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ',';
      out += names[i];
      out += "=\"";
      appendLabelValue(out, values[i]);
      out += '"';
    }
    if (extra != nullptr) {
      if (!names.empty()) out += ',';
      out += extra->name;
      out += "=\"";
      appendNumber(out, extra->value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

}  // namespace

Status CheckName(std::string_view name) {
  bool ok = !name.empty();
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = nameChar(name[i], i == 0, true);
  if (!ok) return Fail("invalid metric name \"" + std::string(name) + "\"");
  return {};
}

Status CheckLabels(std::span<const std::string> names, bool histogram) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    bool ok = !name.empty() && !name.starts_with("__");
    for (std::size_t k = 0; ok && k < name.size(); ++k) ok = nameChar(name[k], k == 0, false);
    if (!ok) return Fail("invalid label name \"" + name + "\"");
    // Looks only at the names before i, so a repeated name is found at its second place. For i = 0
    // the range is empty and find returns its end.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail("label name \"" + name + "\" given twice");
    }
    // Registry::family::write adds le to each bucket line itself, so a label of that name would
    // appear twice there.
    if (histogram && name == "le") return Fail("a histogram cannot have the label name le");
  }
  return {};
}

Status CheckBounds(std::span<const double> bounds) {
  // A last +Inf is set aside here just as finiteBounds drops it later. Empty bounds are valid and
  // leave only the +Inf bucket.
  if (!bounds.empty() && bounds.back() == kInf) bounds = bounds.first(bounds.size() - 1);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i])) return Fail("histogram bound is NaN");
    // Written as a negated less-than so that equal bounds such as {1, 1} fail as well.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return Fail("histogram bounds are not strictly increasing");
  }
  return {};
}

namespace {

// Twice the cores, so that threads given neighbouring indices round-robin
// rarely share a cell even with a few idle threads among them.
std::size_t shardCount() {
  // hardware_concurrency may return 0, which the clamp raises to 2; 6 cores give 12, rounded up to
  // 16. A power of two makes the count minus one a mask of all lower bits. Being static, the
  // number is the same at each call.
  static const std::size_t n =
      std::bit_ceil(std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 32));
  return n;
}

}  // namespace

// mask_ is also the index of the last shard, which is why Value loops up to and including it.
Counter::Counter() : shards_(new shard[shardCount()]), mask_(shardCount() - 1) {}

std::size_t Counter::takeShardIndex() {
  static std::atomic<std::size_t> next{0};
  // Gives 0, 1, 2 and so on, not reduced to the number of shards. Relaxed order is enough, since
  // only the distinct numbers matter and no other data depends on them.
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Adds up the shards without stopping writers, so increments made during the loop may or may not
// be included.
uint64_t Counter::Value() const {
  uint64_t n = 0;
  for (std::size_t i = 0; i <= mask_; ++i) n += shards_[i].count.load(std::memory_order_relaxed);
  return n;
}

// The extra cell is for values above the last bound, and the trailing () sets all cells to zero.
// Its size is taken from bounds_, as the parameter has been moved from; bounds_ must therefore be
// declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]()) {}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound >= v, the bucket whose le holds v;
  // NaN compares false with every bound, so it is sent to +Inf by hand.
  std::size_t i = std::isnan(v) ? bounds_.size()
                                : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                                           bounds_.begin());
  // With bounds {1, 5}, the value 5 goes to cell 1 and 7 to cell 2, the +Inf cell. A cell counts
  // its own range only; the cumulative counts are made when writing.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Derived from the cells, so Observe has no separate total to keep in step.
uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) n += counts_[i].load(std::memory_order_relaxed);
  return n;
}

// Finds or creates the child for these values, and returns nullptr once the family is full, so
// callers must be ready for that. Children are held through unique_ptr, so a pointer handed out is
// not changed by later inserts.
template <class M>
M* Family<M>::With(std::span<const std::string_view> values) {
  checkValueCount(name_, values.size(), labelCount_);
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return it->second.get();
  // Tested only after the lookup, so a full family still returns the children it has. With a limit
  // of 2, the third combination gets nullptr.
  if (children_.size() >= limit_) {
    // Warns once per family; otherwise each refused call would log a line.
    if (!refused_) {
      refused_ = true;
      log::Warnf("metrics: %s holds its limit of %d children; samples of other label values are dropped", name_,
                 limit_);
    }
    return nullptr;
  }
  // The key copies the values into strings of its own, because the caller's views may end with the
  // call.
  return children_.emplace(std::vector<std::string>(values.begin(), values.end()), make_()).first->second.get();
}

// The body of With is in this source, so other sources can link to it only for the types listed
// here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

void Emitter::Add(std::span<const std::string_view> values, double value) {
  checkValueCount(family_, values.size(), labelCount_);
  // A repeated set of values is added to the earlier one: 2 and then 3 give a single sample of 5,
  // so no series is written twice.
  samples_[std::vector<std::string>(values.begin(), values.end())] += value;
}

// One family as registered: exactly one of counters, gauges, histograms and
// collect is set.
struct Registry::family {
  family(std::string name, std::string help, std::string_view type, std::vector<std::string> labels)
      : name(std::move(name)), help(std::move(help)), type(type), labels(std::move(labels)) {}

  std::string name;
  std::string help;
  // A view, so the text must outlive the family; the registration methods below pass string
  // literals.
  std::string_view type;
  std::vector<std::string> labels;
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  Collect collect;

  void write(std::string& out) const;
};

// A family without children or collected values still gets its HELP and TYPE lines.
void Registry::family::write(std::string& out) const {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';

  if (counters) {
    // Held for the whole loop because With may insert a child meanwhile; such a call waits until
    // this family is written.
    std::lock_guard lock(counters->mu_);
    for (const auto& [values, c] : counters->children_) {
      appendSeries(out, name, "", labels, values);
      appendInteger(out, c->Value());  // exact beyond 2^53, unlike a double
      out += '\n';
    }
  } else if (gauges) {
    std::lock_guard lock(gauges->mu_);
    for (const auto& [values, g] : gauges->children_) {
      appendSeries(out, name, "", labels, values);
      appendNumber(out, g->Value());
      out += '\n';
    }
  } else if (histograms) {
    std::lock_guard lock(histograms->mu_);
    for (const auto& [values, h] : histograms->children_) {
      // The sum is read first: read after the counts, it could include
      // observations the counts do not.
      double sum = h->Sum();
      // Turns the cells into cumulative counts: 2, 3, 1 is written as 2, 5, 6. The _count line
      // reuses this total instead of calling Count(), so it equals the +Inf bucket even while
      // Observe runs.
      uint64_t total = 0;
      for (std::size_t i = 0; i <= h->bounds_.size(); ++i) {
        total += h->counts_[i].load(std::memory_order_relaxed);
        extraLabel le{"le", i < h->bounds_.size() ? h->bounds_[i] : kInf};
        appendSeries(out, name, "_bucket", labels, values, &le);
        appendInteger(out, total);
        out += '\n';
      }
      appendSeries(out, name, "_sum", labels, values);
      appendNumber(out, sum);
      out += '\n';
      appendSeries(out, name, "_count", labels, values);
      appendInteger(out, total);
      out += '\n';
    }
  } else if (collect) {
    // A new Emitter for each scrape, so sums from one do not carry over into the next.
    Emitter emit(name, labels.size());
    collect(emit);
    for (const auto& [values, v] : emit.samples_) {
      appendSeries(out, name, "", labels, values);
      appendNumber(out, v);
      out += '\n';
    }
  }
}

Registry::Registry() = default;
Registry::~Registry() = default;

void Registry::add(std::unique_ptr<family> f) {
  Status st = CheckName(f->name);
  if (st) st = CheckLabels(f->labels, f->histograms != nullptr);
  if (!st) programmingError(Error(st.error().text() + " in metric " + f->name));

  std::vector<std::string> taken{f->name};
  if (f->histograms) {
    // A histogram reserves the names of its sample lines too. With histogram x registered, a gauge
    // x_count is refused, and the other way round.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) taken.push_back(f->name + suffix);
  }
  std::lock_guard lock(mu_);
  // The lock covers both test and insert, so two threads can't both take one name.
  // programmingError does not return, so nothing is stored after a clash.
  for (const auto& n : taken) {
    if (names_.contains(n)) programmingError(Error("metric name \"" + n + "\" is registered twice"));
  }
  names_.insert(taken.begin(), taken.end());
  families_.push_back(std::move(f));
}

template <class M>
Family<M>& Registry::addFamily(std::string_view name, std::string_view help, std::string_view type, Labels labels,
                               std::function<std::unique_ptr<M>()> make) {
  auto f = std::make_unique<family>(std::string(name), std::string(help), type, std::move(labels.names));
  auto fam = std::unique_ptr<Family<M>>(new Family<M>(f->name, f->labels.size(), labels.limit, std::move(make)));
  // Taken before fam is moved. It stays valid because the moves pass on the pointer while the
  // Family itself stays in place on the heap.
  Family<M>& got = *fam;
  if constexpr (std::is_same_v<M, Counter>) f->counters = std::move(fam);
  if constexpr (std::is_same_v<M, Gauge>) f->gauges = std::move(fam);
  if constexpr (std::is_same_v<M, Histogram>) f->histograms = std::move(fam);
  add(std::move(f));

  // Checked up front because the loop below ignores what With returns: with a limit of 2, a third
  // set of values would only be dropped with a warning.
  if (labels.values.size() > labels.limit) {
    programmingError(Error("metric " + std::string(name) + " is given more label values than its limit"));
  }
  // Creates the children known beforehand, so they appear in a scrape before their first update.
  for (const auto& values : labels.values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    got.With(views);
  }
  return got;
}

Family<Counter>& Registry::AddCounterFamily(std::string_view name, std::string_view help, Labels labels) {
  return addFamily<Counter>(name, help, "counter", std::move(labels),
                            [] { return std::unique_ptr<Counter>(new Counter()); });
}

Family<Gauge>& Registry::AddGaugeFamily(std::string_view name, std::string_view help, Labels labels) {
  return addFamily<Gauge>(name, help, "gauge", std::move(labels), [] { return std::unique_ptr<Gauge>(new Gauge()); });
}

Family<Histogram>& Registry::AddHistogramFamily(std::string_view name, std::string_view help, Labels labels,
                                                std::vector<double> bounds) {
  if (Status st = CheckBounds(bounds); !st) {
    programmingError(Error(st.error().text() + " in metric " + std::string(name)));
  }
  return addFamily<Histogram>(name, help, "histogram", std::move(labels),
                              [bounds = finiteBounds(std::move(bounds))] {
                                // Runs once for each new child, so the lambda keeps the bounds and
                                // gives every Histogram a copy.
                                return std::unique_ptr<Histogram>(new Histogram(bounds));
                              });
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help) {
  // The single empty list of values makes addFamily create the one child at once, so With({})
  // finds it and does not return nullptr. AddGauge and AddHistogram depend on the same.
  return *AddCounterFamily(name, help, {.values = {{}}}).With({});
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  return *AddGaugeFamily(name, help, {.values = {{}}}).With({});
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
  return *AddHistogramFamily(name, help, {.values = {{}}}, std::move(bounds)).With({});
}

void Registry::AddCounterCallback(std::string_view name, std::string_view help, std::vector<std::string> labels,
                                  Collect collect) {
  auto f = std::make_unique<family>(std::string(name), std::string(help), "counter", std::move(labels));
  // Such a family has no children; its values exist only while write runs collect.
  f->collect = std::move(collect);
  add(std::move(f));
}

void Registry::AddGaugeCallback(std::string_view name, std::string_view help, std::vector<std::string> labels,
                                Collect collect) {
  auto f = std::make_unique<family>(std::string(name), std::string(help), "gauge", std::move(labels));
  f->collect = std::move(collect);
  add(std::move(f));
}

void Registry::AddCounterCallback(std::string_view name, std::string_view help, std::function<double()> read) {
  // With no label names the one value is written without braces, and read is called anew at each
  // scrape.
  AddCounterCallback(name, help, {}, [read = std::move(read)](Emitter& e) { e.Add(read()); });
}

void Registry::AddGaugeCallback(std::string_view name, std::string_view help, std::function<double()> read) {
  AddGaugeCallback(name, help, {}, [read = std::move(read)](Emitter& e) { e.Add(read()); });
}

// Appends to out without clearing it, so the caller may already have text there.
void Registry::Write(std::string& out) const {
  // Families are never removed, so they outlive the lock; callbacks then
  // run without it and may themselves register or scrape.
  std::vector<const family*> families;
  {
    std::lock_guard lock(mu_);
    families.reserve(families_.size());
    for (const auto& f : families_) families.push_back(f.get());
  }
  // A family registered during this loop, for example by a callback, is not in the copied list and
  // first appears at the next Write.
  for (const family* f : families) f->write(out);
}

std::string Registry::Write() const {
  std::string out;
  Write(out);
  return out;
}

}  // namespace tav::metrics
