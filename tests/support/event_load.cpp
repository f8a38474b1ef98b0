/*
 * Keeps a server busy from background threads while a test does something else to it. Each thread
 * posts one prepared batch over and over on its own connection and adds every result to shared
 * tallies. The counters are atomic and the map of other answers is guarded by mu_, so both can be
 * read during the load. The figures are final once Stop has joined the threads.
 */
#include "support/event_load.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/http_client.h"

namespace vardelle::testing {

std::int64_t AcceptedOf(const std::string& body) {
  // Searches the text without parsing the JSON: in {"accepted":5} stoll starts after the colon,
  // reads 5 and stops at the brace. A value that is no number, or is too large, throws and becomes
  // -1.
  constexpr std::string_view kKey = "\"accepted\":";
  const std::size_t at = body.find(kKey);
  if (at == std::string::npos) return -1;
  try {
    return std::stoll(body.substr(at + kKey.size()));
  } catch (const std::exception&) {
    return -1;
  }
}

EventLoad::EventLoad(int port, std::string prefix, int clients, bool heartbeats)
    : port_(port), prefix_(std::move(prefix)), heartbeats_(heartbeats) {
  // threads_ is the last member declared, so all that Run uses exists before the first thread
  // starts.
  for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Run(i); });
}

EventLoad::~EventLoad() { Stop(); }

void EventLoad::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    // joinable is false after a join, which lets the destructor call Stop again.
    if (t.joinable()) t.join();
  }
}

std::map<std::string, std::int64_t> EventLoad::others() const {
  std::lock_guard lock(mu_);
  return others_;
}

void EventLoad::Run(int client) {
  const std::string device = prefix_ + "-" + std::to_string(client);
  const std::string heartbeat = R"({"device_id":")" + device + R"("})";
  std::string batch = R"({"device_id":")" + device + R"(","events":[)";
  for (int i = 0; i < kEventsPerBatch; ++i) batch += std::string(i ? "," : "") + R"({"name":"load"})";
  batch += "]}";
  const HttpHeaders headers = {{"X-App-Key", "process-test-key"}, {"Content-Type", "application/json"}};
  // Bounded however slow the server gets: the caller stops it after a few seconds.
  std::unique_ptr<HttpClient> http;
  for (int sent = 0; !stop_ && sent < 100000; ++sent) {
    std::string other;
    try {
      if (!http) http = std::make_unique<HttpClient>("127.0.0.1", static_cast<std::uint16_t>(port_));
      const HttpResponse r = http->Request("POST", "/api/v1/events", batch, headers);
      // A 200 without a readable count is tallied as unacknowledged.
      if (r.status == 200 && AcceptedOf(r.body) >= 0) {
        acknowledged_ += AcceptedOf(r.body);
      } else {
        unacknowledged_ += kEventsPerBatch;
        other = std::to_string(r.status) + " " + r.body;
      }
      if (heartbeats_) {
        const HttpResponse h = http->Request("POST", "/api/v1/heartbeat", heartbeat, headers);
        if (h.status != 200) {
          std::lock_guard lock(mu_);
          ++others_["heartbeat " + std::to_string(h.status) + " " + h.body];
        }
      }
    } catch (const std::exception& e) {
      unacknowledged_ += kEventsPerBatch;
      other = std::string("transport: ") + e.what();
      // The next pass then connects anew; the pause keeps a refused connection from becoming a
      // busy loop.
      http.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++batches_;
    if (!other.empty()) {
      std::lock_guard lock(mu_);
      ++others_[other];
    }
  }
}

}  // namespace vardelle::testing
