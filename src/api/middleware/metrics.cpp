/*
 * Counts answered requests and their latency in series that are all created up front. Bind builds
 * one series per route and one per method for unmatched requests; the request step times the rest
 * of the chain and passes the result to Observe, which only picks a series and updates it. Bind
 * has to run first, since Observe drops requests while there are no series.
 */
#include "api/middleware/metrics.h"

#include <string_view>

namespace vardelle::api::middleware {
namespace {

constexpr std::string_view kUnmatchedMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::string_view kRequestsHelp = "HTTP requests answered, by route pattern, method and status class.";
constexpr std::string_view kLatencyHelp = "Time from the request's arrival to its answer, by route pattern.";

}  // namespace

void RequestMetrics::Bind(const http::Router& router, metrics::Registry& registry) {
  // Each Series lives on the heap, so the counters handed to the registry keep their address while
  // the vectors grow.
  const auto add = [&](std::string route, std::string method) {
    auto s = std::make_unique<Series>();
    s->route = std::move(route);
    s->method = std::move(method);
    for (std::size_t c = 0; c < s->by_class.size(); ++c) {
      registry.Add("vardelle_http_requests_total", kRequestsHelp,
                   {{"route", s->route}, {"method", s->method}, {"status", kStatusClasses[c]}}, s->by_class[c]);
    }
    registry.Add("vardelle_http_request_duration_seconds", kLatencyHelp, {{"route", s->route}, {"method", s->method}},
                 s->latency);
    return s;
  };
  // The order of Routes() is kept, because Observe uses the request's route number as the index
  // into routes_.
  for (const http::RouteInfo& r : router.Routes()) {
    routes_.push_back(add(r.pattern, std::string(boost::beast::http::to_string(r.method))));
  }
  for (std::string_view m : kUnmatchedMethods) unmatched_.push_back(add("unmatched", std::string(m)));
  // Has to stay last: the search in Observe stops one past the named methods when none matches,
  // which is this entry.
  unmatched_.push_back(add("unmatched", "other"));
}

void RequestMetrics::Observe(const http::Context& ctx, std::chrono::nanoseconds latency) {
  Series* s = nullptr;
  if (ctx.route() < routes_.size()) {
    s = routes_[ctx.route()].get();
  } else if (!unmatched_.empty()) {
    std::size_t i = 0;
    const std::string_view method = ctx.request().method_text;
    while (i < std::size(kUnmatchedMethods) && kUnmatchedMethods[i] != method) ++i;
    s = unmatched_[i].get();
  }
  if (s == nullptr) return;  // not bound
  const unsigned status = ctx.response().status();
  // 404 gives 404 / 100 - 1 = 3, the "4xx" slot. Values below 100 fall into the first slot and 600
  // or more into the last, so the index stays within the array.
  const std::size_t c = status < 100 ? 0 : std::min<std::size_t>(status / 100 - 1, 4);
  s->by_class[c].Inc();
  s->latency.ObserveDuration(latency);
}

http::HandlerFunc Metrics(RequestMetrics& metrics) {
  return [&metrics](http::Context& ctx) {
    // Timed like the access log: a chain that ran twice from the request's arrival.
    const auto start = ctx.Resumed() ? ctx.received_at() : std::chrono::steady_clock::now();
    ctx.Next();
    // A suspended chain has no final status yet; the resumed run counts the request.
    if (ctx.Suspended()) return;
    metrics.Observe(ctx, std::chrono::steady_clock::now() - start);
  };
}

}  // namespace vardelle::api::middleware
