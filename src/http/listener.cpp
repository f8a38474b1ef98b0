/*
 * Turns a host and port into a listening socket, then accepts connections one at a time and hands
 * each socket to a TLS or plain session. Open must succeed before the accept loop is started; from
 * then on each completed accept starts the next one, either at once or after a timed wait. Stop
 * closes the acceptor, which is the sign the handlers check to end the loop. Pending handlers hold
 * a shared_ptr to the listener, so it has to be owned by one.
 */
#include "http/listener.h"

#include <string_view>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "http/session.h"
#include "http/wire.h"

namespace vardelle::http::detail {

Status Listener::Open(const std::string& host, std::uint16_t port) {
  std::string shown_host = host;
  // Brackets keep an IPv6 literal apart from the port in error texts: "::1" with port 80 is shown
  // as "[::1]:80".
  if (shown_host.find(':') != std::string::npos && shown_host.front() != '[') {
    shown_host = "[" + shown_host + "]";
  }
  const std::string address = shown_host + ":" + std::to_string(port);
  const auto fail = [&](std::string_view op, const error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(op) + ": " + SysText(ec));
  };

  // The address parser and the resolver take an IPv6 literal without brackets, so "[::1]" becomes
  // "::1"; "[]" becomes empty and counts as the wildcard.
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  std::vector<tcp::endpoint> candidates;
  if (bare.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    error_code ec;
    const net::ip::address literal = net::ip::make_address(bare, ec);
    if (!ec) {
      candidates = {tcp::endpoint(literal, port)};
    } else {
      tcp::resolver resolver(state_.context(0));
      auto results = resolver.resolve(bare, std::to_string(port), ec);
      if (ec) return Error("listen tcp " + address + ": lookup " + bare + ": " + SysText(ec));
      // IPv4 first, as other servers do for names like "localhost".
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
      if (candidates.empty()) return Error("listen tcp " + address + ": lookup " + bare + ": no address");
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    const bool last = i + 1 == candidates.size();
    // Only the wildcard IPv6 attempt may fall back when the host lacks IPv6.
    const auto unavailable = [&](const error_code& ec) {
      return !last && bare.empty() &&
             (ec == net::error::address_family_not_supported ||
              ec == boost::system::errc::address_not_available);
    };
    error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      if (unavailable(ec)) continue;
      return fail("socket", ec);
    }
    // Has to be set before bind. Failure is tolerated: the socket then keeps the system's default
    // for IPv4 clients.
    if (ep.address().is_v6() && bare.empty()) {
      error_code ignored;
      acceptor_.set_option(net::ip::v6_only(false), ignored);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor_.bind(ep, ec);
    if (ec) {
      error_code ignored;
      // The next candidate reuses this acceptor, and opening one that is still open fails.
      acceptor_.close(ignored);
      if (unavailable(ec)) continue;
      return fail("bind", ec);
    }
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return fail("listen", ec);
    }
    // Read back from the socket because port 0 lets the system pick a free one.
    port_ = acceptor_.local_endpoint(ec).port();
    return Status::Ok();
  }
  return Error("listen tcp " + address + ": no usable address");
}

void Listener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    // A timer that has already expired can't be cancelled; its queued handler finds the acceptor
    // closed instead.
    self->retry_.cancel();
  });
}

void Listener::do_accept() {
  // The new socket belongs to the context picked here, while the acceptor stays on context 0.
  acceptor_.async_accept(state_.NextContext(),
                         beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(error_code ec, Socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: back off instead of spinning.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    // Repeated failures wait 5, 10, 20 and so on up to 640, then 1000 ms; one successful accept
    // resets this.
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](error_code e) {
      if (!e && self->acceptor_.is_open()) self->do_accept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  // The peer may already have disconnected; its socket is then dropped and accepting goes on.
  if (!peer_ec) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state_.tls() != nullptr) {
      std::make_shared<TlsSession>(std::move(socket), peer.address(), state_)->Run();
    } else {
      std::make_shared<PlainSession>(std::move(socket), peer.address(), state_)->Run();
    }
  }
  do_accept();
}

}  // namespace vardelle::http::detail
