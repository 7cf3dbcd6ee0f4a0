// Counters, gauges and histograms kept in a Registry and written in the
// metrics text format, version 0.0.4. Registering locks and allocates;
// updating a metric does neither.
//
// Mistakes in registration are programming errors: a bad metric or label
// name, a name taken twice, bad histogram bounds, or label values that do
// not match the family's label names log the reason and end the process.
// CheckName, CheckLabels and CheckBounds say what registration will refuse.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tav/error.h"

namespace tav::metrics {

// The content type to serve Registry::Write's text with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

inline constexpr std::size_t kCacheLine = 64;

// The most children a labelled family holds unless told otherwise: label
// values often come from outside (routes, namespaces), and a scrape must
// not grow without bound.
inline constexpr std::size_t kDefaultChildLimit = 100;

class Registry;
template <class M>
class Family;

// A count that only goes up. Each thread adds into a cell of its own cache
// line, summed when read: threads that count the same thing (the HTTP
// threads counting requests) never wait on one another's line.
class Counter {
 public:
  void Inc() { cell().fetch_add(1, std::memory_order_relaxed); }
  // Negative amounts are ignored: a counter never goes down.
  template <std::integral T>
  void Add(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return;
    }
    cell().fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }

  uint64_t Value() const;

 private:
  friend class Registry;
  Counter();

  struct alignas(kCacheLine) shard {
    std::atomic<uint64_t> count{0};
  };

  std::atomic<uint64_t>& cell() {
    // Constant-initialised, so reading it costs no guard; a thread takes
    // its index on its first increment of any counter.
    static thread_local std::size_t index = kNoShard;
    if (index == kNoShard) index = takeShardIndex();
    return shards_[index & mask_].count;
  }
  static std::size_t takeShardIndex();

  static constexpr std::size_t kNoShard = ~std::size_t{0};
  std::unique_ptr<shard[]> shards_;
  std::size_t mask_;  // shard count - 1; the count is a power of two
};

// A value that goes up and down. Integers are exact up to 2^53.
class alignas(kCacheLine) Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }

  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  friend class Registry;
  Gauge() = default;

  std::atomic<double> value_{0};
};

// Observations counted in buckets with upper bounds fixed at registration
// (a value equal to a bound falls in that bound's bucket), plus their sum.
class alignas(kCacheLine) Histogram {
 public:
  // NaN counts in the +Inf bucket only and makes the sum NaN.
  void Observe(double v);
  // Observes d in seconds.
  template <class Rep, class Period>
  void ObserveDuration(std::chrono::duration<Rep, Period> d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  uint64_t Count() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  friend class Registry;
  explicit Histogram(std::vector<double> bounds);

  std::vector<double> bounds_;  // strictly increasing; +Inf is implied
  // One count per bucket, not cumulative; the last is the +Inf bucket. The
  // count of observations is their sum, so a scrape writes a +Inf bucket
  // equal to _count even while observations go on.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// The label names of a family and the children it may hold.
// Every member has an initialiser, so any of them may be left out of a
// designated initialiser: {.names = {"method"}}.
struct Labels {
  std::vector<std::string> names{};
  // Children made at registration, one list of values (one per name, in
  // order) each. They are written from the first scrape on, with zeros.
  std::vector<std::vector<std::string>> values{};
  // The most children the family holds, those above included. A limit
  // equal to the count of values above closes the family to other values.
  std::size_t limit = kDefaultChildLimit;
};

// The metrics of one name, one child per combination of label values.
// Children are written sorted by their label values.
template <class M>
class Family {
 public:
  // The child with these label values (one per label name, in order), made
  // on first use under the family's lock, or nullptr when it would be one
  // child more than the family's limit. The child lives as long as the
  // registry: keep the pointer, and updates need no lock.
  M* With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M* With(std::span<const std::string_view> values);

 private:
  friend class Registry;
  // Compares label values held with label values asked for, so a lookup
  // copies nothing.
  struct valuesLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  Family(std::string name, std::size_t labelCount, std::size_t limit, std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)), labelCount_(labelCount), limit_(limit), make_(std::move(make)) {}

  const std::string name_;
  const std::size_t labelCount_;
  const std::size_t limit_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  bool refused_ = false;  // a refusal was logged; guarded by mu_
  std::map<std::vector<std::string>, std::unique_ptr<M>, valuesLess> children_;
};

// Takes the samples a callback family produces during one scrape.
class Emitter {
 public:
  // Adds value to the sample with these label values (one per label name,
  // in order), so a callback may count items one at a time.
  void Add(std::initializer_list<std::string_view> values, double value) {
    Add(std::span<const std::string_view>(values.begin(), values.size()), value);
  }
  void Add(std::span<const std::string_view> values, double value);
  // The sample of a family without labels.
  void Add(double value) { Add({}, value); }

 private:
  friend class Registry;
  Emitter(std::string_view family, std::size_t labelCount) : family_(family), labelCount_(labelCount) {}

  const std::string_view family_;
  const std::size_t labelCount_;
  std::map<std::vector<std::string>, double> samples_;  // written in this order
};

// A metric name matches [a-zA-Z_:][a-zA-Z0-9_:]*.
Status CheckName(std::string_view name);
// Label names match [a-zA-Z_][a-zA-Z0-9_]*, do not start with "__" and are
// not given twice; a histogram's cannot be "le", which names its buckets.
Status CheckLabels(std::span<const std::string> names, bool histogram);
// Bounds are strictly increasing and not NaN; a last +Inf may be given or
// left out.
Status CheckBounds(std::span<const double> bounds);

// The metric families of a process, written in the order they were
// registered, so related families stay together as their module registered
// them. A name is taken once, counting a histogram's _bucket, _sum and
// _count names.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help);
  Gauge& AddGauge(std::string_view name, std::string_view help);
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds);

  Family<Counter>& AddCounterFamily(std::string_view name, std::string_view help, Labels labels);
  Family<Gauge>& AddGaugeFamily(std::string_view name, std::string_view help, Labels labels);
  Family<Histogram>& AddHistogramFamily(std::string_view name, std::string_view help, Labels labels,
                                        std::vector<double> bounds);

  // Families whose samples collect produces at each scrape, for values kept
  // elsewhere (queue depths, tallies over a table). collect runs without the
  // registry's lock, possibly in two scrapes at once.
  using Collect = std::function<void(Emitter&)>;
  void AddCounterCallback(std::string_view name, std::string_view help, std::vector<std::string> labels,
                          Collect collect);
  void AddGaugeCallback(std::string_view name, std::string_view help, std::vector<std::string> labels,
                        Collect collect);
  // One sample without labels, read at each scrape.
  void AddCounterCallback(std::string_view name, std::string_view help, std::function<double()> read);
  void AddGaugeCallback(std::string_view name, std::string_view help, std::function<double()> read);
  // One sample read from an atomic another module keeps; it must outlive
  // the registry.
  template <class T>
  void AddCounterCallback(std::string_view name, std::string_view help, const std::atomic<T>& value) {
    AddCounterCallback(name, help, [&value] { return static_cast<double>(value.load(std::memory_order_relaxed)); });
  }
  template <class T>
  void AddGaugeCallback(std::string_view name, std::string_view help, const std::atomic<T>& value) {
    AddGaugeCallback(name, help, [&value] { return static_cast<double>(value.load(std::memory_order_relaxed)); });
  }

  // Appends every family: HELP and TYPE once, then its samples.
  void Write(std::string& out) const;
  std::string Write() const;

 private:
  struct family;
  // Checks f's names and takes them, or ends the process.
  void add(std::unique_ptr<family> f);
  template <class M>
  Family<M>& addFamily(std::string_view name, std::string_view help, std::string_view type, Labels labels,
                       std::function<std::unique_ptr<M>()> make);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<family>> families_;
  std::set<std::string, std::less<>> names_;  // every sample name taken
};

}  // namespace tav::metrics
