#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/ssl.h>

#include "common/result.h"
#include "http/body_limit.h"
#include "http/router.h"
#include "http/server.h"
#include "http/transport.h"

// State shared by the listener and the sessions.
namespace vardelle::http::detail {

// After a body of this size the allocator is asked to give free memory back to the system.
constexpr std::size_t kTrimAfterBytes = 1 << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);
constexpr std::size_t kMaxIoThreads = 4;
constexpr std::size_t kDefaultWorkerThreads = 64;

// What Shutdown needs from a live connection. Both calls return at once; the work happens on
// the connection's own thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection if it waits for a request; otherwise it closes after its answer.
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void Cut() = 0;
};

// Long-lived pieces every session uses, and the registry of live connections.
class ServerState {
 public:
  ServerState(const Router& router, ServerOptions options)
      : router_(router),
        options_(std::move(options)),
        budget_(options_.max_body_memory),
        contexts_(IoThreads()) {
    // One single-threaded io_context per network thread: no locks shared between threads, and
    // each connection's handlers are serialised as by a strand.
    for (auto& c : contexts_) c = std::make_unique<net::io_context>(1);
  }

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }
  std::size_t context_count() const { return contexts_.size(); }
  net::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The io_context for the next accepted connection (round robin; the acceptor's thread only).
  net::io_context& NextContext() { return *contexts_[next_context_++ % contexts_.size()]; }
  net::thread_pool& workers() { return *workers_; }
  ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  BodyBudget& budget() { return budget_; }
  // Bytes inflated from compressed request bodies since start.
  std::atomic<std::uint64_t>& inflated() { return inflated_; }

  // Gives back a body's share of the budget once the body is freed. After a large body the
  // allocator returns free memory to the system (at most once a second, and whenever no body
  // is held any more), so that a burst of uploads does not leave the process large.
  void ReleaseBody(std::size_t n) {
    budget_.Release(n);
    if (n < kTrimAfterBytes) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_trim_.load(std::memory_order_relaxed);
    if (budget_.held() != 0 && now - last < std::chrono::steady_clock::duration(kTrimInterval).count()) return;
    if (!last_trim_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    malloc_trim(0);
  }

  std::size_t IoThreads() const {
    if (options_.io_threads > 0) return options_.io_threads;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  }

  void StartWorkers() {
    workers_.emplace(options_.worker_threads > 0 ? options_.worker_threads : kDefaultWorkerThreads);
  }

  // Stops the worker threads once the running handlers have returned.
  void JoinWorkers() {
    if (!workers_) return;
    workers_->stop();
    workers_->join();
  }

  // Loads the certificate chain and key (PEM); the error names the file that failed.
  Status LoadTls(const std::string& cert, const std::string& key) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::single_dh_use);
    error_code ec;
    ctx.use_certificate_chain_file(cert, ec);
    if (ec) return Error("tls: load certificate " + cert + ": " + ec.message());
    ctx.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) return Error("tls: load private key " + key + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return Error("tls: private key " + key + " does not match certificate " + cert);
    }
    tls_.emplace(std::move(ctx));
    return Status::Ok();
  }

  void BeginShutdown() { shutting_down_.store(true, std::memory_order_release); }

  // Adds a connection; false once shutting down (the connection should close at once).
  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    if (shutting_down()) return false;
    connections_.emplace(c.get(), c);
    return true;
  }

  void Unregister(const Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    if (connections_.empty()) drained_.notify_all();
  }

  template <typename F>
  void ForEachConnection(F f) {
    std::vector<std::weak_ptr<Connection>> all;
    {
      std::lock_guard lock(mu_);
      all.reserve(connections_.size());
      for (const auto& [_, weak] : connections_) all.push_back(weak);
    }
    for (const auto& weak : all) {
      if (auto c = weak.lock()) f(*c);
    }
  }

  // True when every connection has gone before `deadline`.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return drained_.wait_until(lock, deadline, [&] { return connections_.empty(); });
  }

 private:
  const Router& router_;
  const ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  BodyBudget budget_;
  std::atomic<std::uint64_t> inflated_{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};

  // Declared before the io_context and the workers: sessions destroyed with their pending
  // handlers still unregister here and still use the TLS context.
  std::mutex mu_;
  std::condition_variable drained_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  std::optional<ssl::context> tls_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::size_t next_context_ = 0;
  std::optional<net::thread_pool> workers_;
};

}  // namespace vardelle::http::detail
