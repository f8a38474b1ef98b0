#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A TCP forwarder from an ephemeral loopback port to a server on 127.0.0.1, for tests that
// need a server to hang or vanish without touching the shared one.
//
//   TcpProxy proxy(redis_port);
//   cfg.addr = proxy.addr();
//   proxy.Freeze();  // connections stay open, nothing is forwarded: a stopped server
//   proxy.Thaw();    // what was held back is delivered, forwarding resumes
namespace vardelle::testing {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // New and open connections are accepted and read, but nothing reaches either side, like a
  // server process that was stopped (SIGSTOP).
  void Freeze() { frozen_.store(true); }
  // Delivers what was held back and forwards again; also ends Refuse.
  void Thaw() {
    refusing_.store(false);
    frozen_.store(false);
  }
  // Closes every connection and closes each new one at once, like a server that went away.
  void Refuse() { refusing_.store(true); }

  // Pieces of data received from clients (each read that returned bytes), frozen or not.
  std::int64_t chunks() const { return chunks_.load(); }
  // Connections accepted since start.
  std::int64_t connections() const { return connections_.load(); }

 private:
  void Run();

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> chunks_{0};
  std::atomic<std::int64_t> connections_{0};
  std::thread thread_;
};

}  // namespace vardelle::testing
