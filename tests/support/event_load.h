#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardelle::testing {

// Event batches sent by a few clients of their own to the built server on 127.0.0.1 until
// Stop, each client as device "<prefix>-<n>", with a heartbeat after each batch when asked.
// Tallies what came back: the events acknowledged with 200 (their `accepted`), the events of
// every batch not acknowledged, and each other answer (status and body, "heartbeat " before
// those of heartbeats) or transport failure with its count.
class EventLoad {
 public:
  static constexpr int kEventsPerBatch = 5;

  EventLoad(int port, std::string prefix, int clients = 3, bool heartbeats = false);
  ~EventLoad();  // stops
  EventLoad(const EventLoad&) = delete;
  EventLoad& operator=(const EventLoad&) = delete;

  void Stop();

  std::int64_t acknowledged() const { return acknowledged_; }
  std::int64_t unacknowledged() const { return unacknowledged_; }
  std::int64_t batches() const { return batches_; }
  // Answers other than 200, by "status body" or "transport: reason".
  std::map<std::string, std::int64_t> others() const;

 private:
  void Run(int client);

  const int port_;
  const std::string prefix_;
  const bool heartbeats_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> acknowledged_{0};
  std::atomic<std::int64_t> unacknowledged_{0};
  std::atomic<std::int64_t> batches_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> others_;
  std::vector<std::thread> threads_;
};

// The `accepted` count of an answer body of the events endpoint; -1 when absent.
std::int64_t AcceptedOf(const std::string& body);

}  // namespace vardelle::testing
