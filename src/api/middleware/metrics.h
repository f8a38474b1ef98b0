#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace vardelle::api::middleware {

// Requests counted by route pattern, method and status class, and their latency per route:
// vardelle_http_requests_total{route,method,status} and
// vardelle_http_request_duration_seconds{route,method}. Requests that match no route carry
// route="unmatched" and their method (one of the usual seven, else "other"). The series exist
// from Bind on, so counting never allocates or locks.
class RequestMetrics {
 public:
  // Builds the series for every route of `router` and registers them; once, after the routes
  // are added and before requests are served. `router` must outlive this.
  void Bind(const http::Router& router, metrics::Registry& registry);
  // Counts one answered request that took `latency`.
  void Observe(const http::Context& ctx, std::chrono::nanoseconds latency);

 private:
  struct Series {
    std::string route;
    std::string method;
    std::array<metrics::Counter, 5> by_class;  // 1xx to 5xx
    metrics::Histogram latency{metrics::Histogram::kLatencyBuckets};
  };
  std::vector<std::unique_ptr<Series>> routes_;    // by route position
  std::vector<std::unique_ptr<Series>> unmatched_;  // by method of kUnmatchedMethods, then "other"
};

// The step that feeds `metrics`: outermost, so it sees the status the recovery step answered.
http::HandlerFunc Metrics(RequestMetrics& metrics);

}  // namespace vardelle::api::middleware
