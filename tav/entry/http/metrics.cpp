/*
 * Counts answered requests and times them per route. HttpMetrics registers the two families and
 * hands out RouteMetrics objects, each of which caches its counters by status, so the family
 * lookup is normally needed once per status. The families must outlive those objects, which refer
 * to them.
 */
#include "tav/entry/http/metrics.h"

#include "tav/entry/http/server.h"

namespace tav::entry::http {

RouteMetrics::RouteMetrics(metrics::Family<metrics::Counter>& requests, metrics::Histogram* duration,
                           std::string route, std::string method)
    : requests_(requests), duration_(duration), route_(std::move(route)), method_(std::move(method)) {}

void RouteMetrics::Record(int status, std::chrono::steady_clock::duration took) {
  // The duration is observed before the status check, so an answer with a status outside 100 to
  // 599 is still timed though not counted.
  if (duration_ != nullptr) duration_->ObserveDuration(took);
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  // Status 404 uses slot 304.
  std::atomic<metrics::Counter*>& slot = byStatus_[status - kFirstStatus];
  metrics::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    const std::string code = std::to_string(status);
    counter = requests_.With({route_, method_, code});
    // The slot stays null here, so the next answer with this status asks the family again.
    if (counter == nullptr) return;  // the family is full
    slot.store(counter, std::memory_order_release);
  }
  counter->Inc();
}

namespace {

// From a fast answer out of memory to a long poll.
const std::vector<double> kDurationBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                             0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10,   30};

}  // namespace

HttpMetrics::HttpMetrics(metrics::Registry& registry)
    : requests_(registry.AddCounterFamily("tav_http_requests_total", "HTTP requests answered, by route pattern, "
                                          "method and status.",
                                          {.names = {"route", "method", "status"}, .limit = 4096})),
      duration_(registry.AddHistogramFamily("tav_http_request_duration_seconds",
                                            "Time from a request's dispatch to its answer, by route pattern.",
                                            {.names = {"route"}, .limit = 512}, kDurationBounds)) {
  for (const std::string& method : kFeatures) {
    unmatched_.emplace_back(method, ForRoute(std::string(kUnmatched), method));
  }
  // This entry must stay last, because Unmatched falls back to the final element. Its fixed label
  // "other" keeps unlisted methods from adding label values of their own.
  unmatched_.emplace_back("", ForRoute(std::string(kUnmatched), "other"));
}

std::shared_ptr<RouteMetrics> HttpMetrics::ForRoute(const std::string& pattern, const std::string& method) {
  // Every call builds a new object with an empty counter cache, so callers should keep the result
  // rather than ask per request.
  return std::make_shared<RouteMetrics>(requests_, duration_.With({pattern}), pattern, method);
}

RouteMetrics* HttpMetrics::Unmatched(std::string_view method) {
  for (auto& [m, metrics] : unmatched_) {
    if (m == method) return metrics.get();
  }
  // The pointer is owned by unmatched_ and is valid as long as this HttpMetrics lives.
  return unmatched_.back().second.get();
}

}  // namespace tav::entry::http
