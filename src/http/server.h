#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/context.h"
#include "http/router.h"

namespace vardelle::http {

// Returned by ListenAndServe after Shutdown was asked for.
inline constexpr ErrorKind kErrServerClosed{"http: Server closed"};
// Returned by Shutdown when its deadline passed before the requests in progress finished.
inline constexpr ErrorKind kErrShutdownTimeout{"context deadline exceeded"};

struct ServerOptions {
  std::string host{};  // empty: all interfaces
  std::uint16_t port = 0;
  // TLS when both are set (PEM files).
  std::string tls_cert{};
  std::string tls_key{};
  // Network threads (accept, read, write); 0: one per core, at most 4.
  std::size_t io_threads = 0;
  // Threads running blocking handlers; 0: a default sized for storage-bound work.
  std::size_t worker_threads = 0;
  // Largest request head; larger gets 431.
  std::size_t header_limit = 16 * 1024;
  // Time allowed to read a request head once its first byte has arrived.
  std::chrono::seconds head_timeout{30};
  // Time allowed to read a body.
  std::chrono::seconds body_timeout{300};
  // An idle keep-alive connection is closed after this.
  std::chrono::seconds idle_timeout{75};
  // Time allowed for each piece of an answer to go out: a client that stops reading loses its
  // connection after this much time without progress.
  std::chrono::seconds write_timeout{60};
  // Bytes that the bodies of all requests being read may hold together (for a route's sink,
  // what the sink says it keeps in memory); a request that would go over it is answered 503
  // with Retry-After, and its connection closes.
  std::size_t max_body_memory = std::size_t{256} << 20;
  // Requests answered in a row from bytes that arrived before their answers were sent
  // (pipelining); the last of them closes the connection, so that one client cannot queue
  // unbounded work behind answers it does not read.
  std::size_t pipeline_limit = 16;
  // Sets the client address of a request (default: the peer address as text).
  std::function<std::string(const Request&)> client_ip{};
};

// HTTP/1.1 (or HTTPS) server with keep-alive. Reads a request head, asks the router for the
// route and its body limit, reads the body within that limit, runs the chain (on a worker
// thread for blocking routes) and writes the answer. A body that has not arrived with its head
// is read only after the route's guards have passed: the chain runs up to the handler first
// (Context::Suspended), and a guard's refusal is answered without reading the body.
// Routes that ask for it (RouteOptions::decode_body) take gzip and deflate bodies, inflated as
// they arrive, within their body limit counted in inflated bytes.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  // Cuts what is still open and waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown; returns kErrServerClosed then, or the error that stopped
  // it (address in use, unreadable certificate...).
  Status ListenAndServe();
  // The bound port once listening (0 before).
  std::uint16_t port() const;
  // Bytes inflated from compressed request bodies so far, all requests together.
  std::uint64_t inflated_bytes() const;
  // Calls `f` once the listener is bound (tests use it to learn the port).
  void OnListening(std::function<void(std::uint16_t)> f);

  // Closes the listener and idle connections, lets requests in progress finish (their answers
  // carry "Connection: close"), then returns; fails with kErrShutdownTimeout when `deadline`
  // passes first (connections are then cut). Safe to call more than once and from any thread
  // except a handler's.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardelle::http
