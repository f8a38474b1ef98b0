#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "common/result.h"
#include "database/redis.h"
#include "http/context.h"
#include "metrics/metrics.h"

namespace vardelle::api::middleware {

struct RateLimitOptions {
  // Names the counter family: "events", "heartbeat", "feedback".
  std::string scope;
  // Length of the fixed, epoch-aligned windows; at least one second.
  std::chrono::seconds window{60};
  // Requests admitted per client address and window.
  std::int64_t limit = 0;
  // When set, the refusals are counted there as vardelle_rate_limited_total{scope}.
  metrics::Registry* registry = nullptr;
};

inline constexpr ErrorKind kErrRateLimited{"rate limit exceeded", ErrorCategory::kTooManyRequests};

// The source of the current instant; absl::Now in production.
using Clock = std::function<absl::Time()>;

// The Redis key counting the requests of `client_ip` in the window holding `now`:
// "rl:<scope>:<client_ip>:<unix seconds / window seconds>".
std::string RateLimitKey(const RateLimitOptions& options, std::string_view client_ip, absl::Time now);

// Counts each request in Redis under RateLimitKey (INCR; the first increment of a window sets
// its expiry to the window + 1 s) and answers 429 "rate limit exceeded" once the count of the
// window exceeds the limit. Fails open: when Redis cannot count, the request goes on.
http::HandlerFunc RateLimit(database::Redis& redis, RateLimitOptions options);
// The same with the clock given (tests move time across window boundaries).
http::HandlerFunc RateLimit(database::Redis& redis, RateLimitOptions options, Clock clock);

}  // namespace vardelle::api::middleware
