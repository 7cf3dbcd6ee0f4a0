// The HTTP service's request metrics: requests by route pattern, method and
// status, and their durations by route pattern.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tav/metrics/metrics.h"

namespace tav::entry::http {

// The requests of one route and method, or of requests no route takes.
// Recording takes no lock once a status has been seen on the route.
class RouteMetrics {
 public:
  RouteMetrics(metrics::Family<metrics::Counter>& requests, metrics::Histogram* duration, std::string route,
               std::string method);
  void Record(int status, std::chrono::steady_clock::duration took);

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599

  metrics::Family<metrics::Counter>& requests_;
  metrics::Histogram* duration_;
  const std::string route_, method_;
  // The counter of each status, found in the family on first use.
  std::array<std::atomic<metrics::Counter*>, kStatuses> byStatus_{};
};

// The families of the service, and the metrics of requests that no route
// takes, by method.
class HttpMetrics {
 public:
  // The label value of requests that no route takes.
  static constexpr std::string_view kUnmatched = "unmatched";

  explicit HttpMetrics(metrics::Registry& registry);
  std::shared_ptr<RouteMetrics> ForRoute(const std::string& pattern, const std::string& method);
  // The metrics of a request of that method that no route takes.
  RouteMetrics* Unmatched(std::string_view method);

 private:
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& duration_;
  std::vector<std::pair<std::string, std::shared_ptr<RouteMetrics>>> unmatched_;  // by method; the last for others
};

}  // namespace tav::entry::http
