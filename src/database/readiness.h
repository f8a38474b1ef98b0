#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/mysql.h"
#include "database/redis.h"

namespace vardelle::database {

// Whether the stores answer: both MySQL pools and Redis pinged at once, each within a short
// time-out. Safe for concurrent use. A ping that outlives its time-out is not started again
// while it runs: later checks wait for the same ping, so a hung server never piles up threads.
class Readiness {
 public:
  static constexpr std::chrono::milliseconds kTimeout{1000};

  enum class Outcome { kOk, kFailed, kTimeout };
  struct Probe {
    std::string_view name;  // "admin_db", "game_db", "redis"
    Outcome outcome = Outcome::kOk;
    std::string error;  // kFailed: the store's error text
  };
  struct Report {
    // admin_db, game_db, redis, in this order.
    std::vector<Probe> probes;
    // Both databases answered; Redis does not count (the service runs without it).
    bool ready = false;
  };

  Readiness(MySQL& admin_db, MySQL& game_db, Redis& redis, std::chrono::milliseconds timeout = kTimeout);
  // Waits for the pings still running: they use the stores.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  Report Check();

  // "ok", "failed" or "timeout".
  static std::string_view OutcomeText(Outcome outcome);

 private:
  struct Target {
    std::string_view name;
    std::function<Status()> ping;
    std::shared_future<Status> running;  // the ping in flight or last finished
  };

  std::shared_future<Status> start(Target& target);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<Target> targets_;
};

}  // namespace vardelle::database
