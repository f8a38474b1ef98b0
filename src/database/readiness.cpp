/*
 * Pings the three stores in parallel, one detached thread per target, and turns the outcomes into
 * a report with one probe per store. Check() gathers a shared future for each target under mu_ and
 * then waits on them without the lock, so a slow store does not keep another caller from joining
 * the same ping. The futures kept in targets_ link later checks and the destructor to a ping
 * already under way.
 */
#include "database/readiness.h"

#include <thread>

namespace vardelle::database {

Readiness::Readiness(MySQL& admin_db, MySQL& game_db, Redis& redis, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  targets_.push_back({.name = "admin_db", .ping = [&admin_db, timeout] { return admin_db.Ping(timeout); }, .running = {}});
  targets_.push_back({.name = "game_db", .ping = [&game_db, timeout] { return game_db.Ping(timeout); }, .running = {}});
  targets_.push_back({.name = "redis",
                      .ping = [&redis] {
                        Result<Reply> pong = redis.Command({"PING"});
                        return pong.ok() ? Status::Ok() : Status(pong.error());
                      },
                      .running = {}});
}

Readiness::~Readiness() {
  std::lock_guard lock(mu_);
  for (Target& t : targets_) {
    if (t.running.valid()) t.running.wait();
  }
}

std::shared_future<Status> Readiness::start(Target& target) {
  // Called with mu_ held.
  if (target.running.valid() &&
      target.running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return target.running;
  }
  // The thread holds the promise and its own copy of the ping, because the Check() that started it
  // may reach its deadline and return first.
  auto done = std::make_shared<std::promise<Status>>();
  target.running = done->get_future().share();
  std::thread([done, ping = target.ping] { done->set_value(ping()); }).detach();
  return target.running;
}

Readiness::Report Readiness::Check() {
  std::vector<std::shared_future<Status>> pings;
  {
    std::lock_guard lock(mu_);
    for (Target& t : targets_) pings.push_back(start(t));
  }
  // One deadline serves all the waits: with 1000 ms, a first ping that takes 900 ms leaves 100 ms
  // for the others.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Report report;
  report.ready = true;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    Probe probe{.name = targets_[i].name, .outcome = Outcome::kOk, .error = {}};
    if (pings[i].wait_until(deadline) != std::future_status::ready) {
      probe.outcome = Outcome::kTimeout;
    } else if (const Status& s = pings[i].get(); !s.ok()) {
      probe.outcome = Outcome::kFailed;
      probe.error = s.error().message();
    }
    if (probe.outcome != Outcome::kOk && probe.name != "redis") report.ready = false;
    report.probes.push_back(std::move(probe));
  }
  return report;
}

std::string_view Readiness::OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kTimeout:
      return "timeout";
  }
  return "failed";
}

}  // namespace vardelle::database
