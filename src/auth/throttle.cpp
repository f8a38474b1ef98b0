#include "auth/throttle.h"

#include <stdexcept>
#include <utility>

#include "absl/time/clock.h"

namespace vardelle::auth {
namespace {

constexpr std::string_view kPhoneScope = "login_phone";
constexpr std::string_view kAddressScope = "login_addr";
// Gives an attempt back only while its counter lives: a DECR on a lapsed key would create a
// counter without expiry.
constexpr std::string_view kGiveBack =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return redis.call('DECR', KEYS[1]) end return 0";

// Floor division, so that the window number never depends on the sign of the instant.
std::int64_t windowOf(absl::Time now, std::int64_t window) {
  const std::int64_t unix = absl::ToUnixSeconds(now);
  std::int64_t number = unix / window;
  if (unix % window != 0 && unix < 0) --number;
  return number;
}

}  // namespace

LoginThrottle::LoginThrottle(database::Redis& redis, LoginThrottleOptions options)
    : redis_(redis), options_(std::move(options)) {
  if (options_.window.count() < 1) throw std::invalid_argument("log-in window must be at least 1s");
}

absl::Time LoginThrottle::now() const { return options_.clock ? options_.clock() : absl::Now(); }

std::string LoginThrottle::Key(std::string_view scope, std::string_view subject,
                               absl::Time now) const {
  std::string key = "rl:";
  key.append(scope).append(":").append(subject).append(":");
  key.append(std::to_string(windowOf(now, options_.window.count())));
  return key;
}

Admission LoginThrottle::admit(std::string_view scope, std::string_view subject,
                               std::int64_t limit) const {
  const absl::Time at = now();
  const std::string key = Key(scope, subject, at);
  Result<database::Reply> incr = redis_.Command({"INCR", key});
  if (!incr.ok()) return {};
  Result<std::int64_t> count = incr->AsInt();
  if (!count.ok()) return {};
  if (*count == 1) {
    // One second beyond the window, as the ingest counters do; never read after it.
    (void)redis_.Command({"EXPIRE", key, std::to_string(options_.window.count() + 1)});
  }
  if (*count <= limit) return {};
  const std::int64_t window = options_.window.count();
  const std::int64_t end = (windowOf(at, window) + 1) * window;
  const std::int64_t left = end - absl::ToUnixSeconds(at);
  return {.admitted = false, .retry_after = std::chrono::seconds(left < 1 ? 1 : left)};
}

Admission LoginThrottle::AdmitAddress(std::string_view address) const {
  return admit(kAddressScope, address, options_.per_address);
}

Admission LoginThrottle::AdmitPhone(std::string_view phone) const {
  return admit(kPhoneScope, phone, options_.per_phone);
}

void LoginThrottle::Succeeded(std::string_view phone, std::string_view address) const {
  const absl::Time at = now();
  database::Pipeline p;
  p.Add({"DEL", Key(kPhoneScope, phone, at)});
  p.Add({"EVAL", kGiveBack, "1", Key(kAddressScope, address, at)});
  // Best effort: a failure leaves counts that lapse with their window.
  (void)redis_.Exec(p);
}

}  // namespace vardelle::auth
