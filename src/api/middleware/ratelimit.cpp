#include "api/middleware/ratelimit.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "response/response.h"

namespace vardelle::api::middleware {

std::string RateLimitKey(const RateLimitOptions& options, std::string_view client_ip, absl::Time now) {
  const std::int64_t window = options.window.count();
  std::int64_t unix = absl::ToUnixSeconds(now);
  // Floor division, so instants before 1970 would still land in the right window.
  std::int64_t number = unix / window;
  if (unix % window != 0 && unix < 0) --number;
  std::string key = "rl:";
  key.append(options.scope);
  key.push_back(':');
  key.append(client_ip);
  key.push_back(':');
  key.append(std::to_string(number));
  return key;
}

http::HandlerFunc RateLimit(database::Redis& redis, RateLimitOptions options) {
  return RateLimit(redis, std::move(options), [] { return absl::Now(); });
}

http::HandlerFunc RateLimit(database::Redis& redis, RateLimitOptions options, Clock clock) {
  if (options.window.count() < 1) throw std::invalid_argument("rate limit window must be at least 1s");
  const std::string expire_seconds = std::to_string(options.window.count() + 1);
  // Owned by the step itself, which lives as long as the router that the registry is read with.
  auto refused = std::make_shared<metrics::Counter>();
  if (options.registry != nullptr) {
    options.registry->Add("vardelle_rate_limited_total", "Requests refused by a rate limit, by scope.",
                          {{"scope", options.scope}}, *refused);
  }
  return [&redis, options = std::move(options), clock = std::move(clock), expire_seconds,
          refused](http::Context& ctx) {
    const std::string key = RateLimitKey(options, ctx.ClientIP(), clock());
    Result<database::Reply> incr = redis.Command({"INCR", key});
    if (!incr.ok()) {
      ctx.Next();
      return;
    }
    Result<std::int64_t> count = incr->AsInt();
    if (!count.ok()) {
      ctx.Next();
      return;
    }
    if (*count == 1) {
      // Without the expiry the counter merely outlives its window; it is never read again.
      (void)redis.Command({"EXPIRE", key, expire_seconds});
    }
    if (*count > options.limit) {
      refused->Inc();
      response::Fail(ctx, kErrRateLimited);
      ctx.Abort();
      return;
    }
    ctx.Next();
  };
}

}  // namespace vardelle::api::middleware
