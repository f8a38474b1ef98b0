#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/result.h"
#include "http/server_state.h"
#include "http/transport.h"

namespace vardelle::http::detail {

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(ServerState& state)
      : state_(state), acceptor_(state.context(0)), retry_(state.context(0)) {}

  // Binds and listens; an empty host means all interfaces (IPv6 dual-stack, else IPv4).
  Status Open(const std::string& host, std::uint16_t port);

  std::uint16_t port() const { return port_; }

  void Run() { do_accept(); }

  void Stop();

 private:
  void do_accept();
  void on_accept(error_code ec, Socket socket);

  ServerState& state_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::uint16_t port_ = 0;
};

}  // namespace vardelle::http::detail
