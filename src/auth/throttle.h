#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "database/redis.h"

// Limits on log-in attempts, counted in Redis so that every instance of the service shares
// them.
namespace vardelle::auth {

struct LoginThrottleOptions {
  // Attempts admitted per phone in one window; a successful log-in clears the phone's count.
  std::int64_t per_phone = 5;
  // Attempts admitted per client address in one window.
  std::int64_t per_address = 20;
  // Length of the fixed, epoch-aligned windows.
  std::chrono::seconds window{15 * 60};
  // The source of "now"; absl::Now when empty. Tests move time across windows with it.
  std::function<absl::Time()> clock{};
};

// The verdict on one attempt.
struct Admission {
  bool admitted = true;
  // When refused: whole seconds until the current window ends (at least 1).
  std::chrono::seconds retry_after{0};
};

// Counts log-in attempts per phone and per client address in fixed windows:
// "rl:login_phone:<phone>:<window number>" and "rl:login_addr:<address>:<window number>", each
// INCR'd once per attempt and set to expire with its window. An attempt is counted before the
// password is checked, so concurrent guesses cannot slip past the limit. Fails open: when
// Redis cannot count, the attempt is admitted. Safe for concurrent use.
class LoginThrottle {
 public:
  LoginThrottle(database::Redis& redis, LoginThrottleOptions options = {});

  // Counts an attempt from `address`; refused once the window holds more than per_address.
  Admission AdmitAddress(std::string_view address) const;
  // Counts an attempt for `phone`; refused once the window holds more than per_phone.
  Admission AdmitPhone(std::string_view phone) const;
  // A successful log-in: the phone's count is cleared and the address's attempt given back.
  void Succeeded(std::string_view phone, std::string_view address) const;

  // The key counting `subject` in `scope` ("login_phone", "login_addr") at `now`.
  std::string Key(std::string_view scope, std::string_view subject, absl::Time now) const;

 private:
  Admission admit(std::string_view scope, std::string_view subject, std::int64_t limit) const;
  absl::Time now() const;

  database::Redis& redis_;
  LoginThrottleOptions options_;
};

}  // namespace vardelle::auth
