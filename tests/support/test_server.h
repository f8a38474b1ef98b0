#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/router.h"
#include "http/server.h"

namespace vardelle::testing {

// An HTTP server on an ephemeral port, serving in a thread of its own.
class TestServer {
 public:
  TestServer(const http::Router& router, http::ServerOptions options) : server_(router, std::move(options)) {
    std::promise<std::uint16_t> listening;
    server_.OnListening([&](std::uint16_t port) { listening.set_value(port); });
    thread_ = std::thread([this] { served_ = server_.ListenAndServe(); });
    auto port = listening.get_future();
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // ListenAndServe returned an error instead of listening.
      thread_.join();
      throw std::runtime_error("server did not start: " + served_.error().message());
    }
    port_ = port.get();
  }

  ~TestServer() {
    if (thread_.joinable()) {
      [[maybe_unused]] Status s = Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Shuts down and returns Shutdown's result; what ListenAndServe returned is in served().
  Status Stop(std::chrono::steady_clock::time_point deadline) {
    Status s = server_.Shutdown(deadline);
    thread_.join();
    return s;
  }

  std::uint16_t port() const { return port_; }
  const Status& served() const { return served_; }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  std::thread thread_;
  Status served_;
  std::uint16_t port_ = 0;
};

}  // namespace vardelle::testing
