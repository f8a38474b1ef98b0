/*
 * Runs the server's life cycle: ListenAndServe opens the listener, starts the worker and network
 * threads, then blocks until Shutdown is called from elsewhere. The mutex mu_ guards the serving
 * and closed flags, the listener and the callback, while the port is atomic and read without it.
 * Closing is final, so a server that was shut down can't serve again. The threads outlive
 * ListenAndServe and are joined in the destructor.
 */
#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "http/listener.h"
#include "http/server_state.h"

namespace vardelle::http {

using detail::Connection;
using detail::Executor;
using detail::Listener;
using detail::ServerState;
namespace net = boost::asio;

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions options) : state_(router, std::move(options)) {}

  ~Impl() {
    bool serving;
    {
      // The lock is released before Shutdown, which takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      serving = serving_;
    }
    // A deadline of now gives busy connections no time to finish, so those not yet drained are
    // cut.
    if (serving) [[maybe_unused]] Status s = Shutdown(std::chrono::steady_clock::now());
    // The work guards keep each run() from returning by itself; without stop() the joins below
    // would hang.
    for (std::size_t i = 0; i < state_.context_count(); ++i) state_.context(i).stop();
    for (auto& t : io_threads_) t.join();
    state_.JoinWorkers();
  }

  Status ListenAndServe() {
    std::unique_lock lock(mu_);
    if (closed_) return kErrServerClosed;
    if (serving_) return Error("http: server already serving");
    const ServerOptions& o = state_.options();
    if (!o.tls_cert.empty() && !o.tls_key.empty()) {
      VARDELLE_TRY(state_.LoadTls(o.tls_cert, o.tls_key));
    }
    auto listener = std::make_shared<Listener>(state_);
    VARDELLE_TRY(listener->Open(o.host, o.port));
    // Stored only once Open has succeeded, so after a failed start Shutdown finds no listener to
    // stop.
    listener_ = listener;
    port_.store(listener->port());
    state_.StartWorkers();
    listener->Run();
    for (std::size_t i = 0; i < state_.context_count(); ++i) {
      // Threads without connections yet must not run out of work.
      keep_running_.push_back(net::make_work_guard(state_.context(i)));
      io_threads_.emplace_back([this, i] { state_.context(i).run(); });
    }
    serving_ = true;
    // Copied under the lock and called without it, so the callback may itself call Shutdown or
    // OnListening without deadlock.
    const auto on_listening = on_listening_;
    lock.unlock();
    if (on_listening) on_listening(port_.load());
    lock.lock();
    // The predicate also covers a Shutdown that came while the lock was released: closed_ is then
    // already true and the wait ends at once.
    closed_cv_.wait(lock, [&] { return closed_; });
    return kErrServerClosed;
  }

  std::uint16_t port() const { return port_.load(); }
  std::uint64_t inflated_bytes() { return state_.inflated().load(std::memory_order_relaxed); }

  void OnListening(std::function<void(std::uint16_t)> f) {
    std::unique_lock lock(mu_);
    // If serving has begun, the callback runs right away on the caller's thread, outside the lock.
    if (serving_) {
      lock.unlock();
      f(port_.load());
      return;
    }
    on_listening_ = std::move(f);
  }

  Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Listener> listener;
    {
      std::lock_guard lock(mu_);
      // Setting the flag and reading listener_ under one lock means a concurrent ListenAndServe
      // either sees closed_ or has already stored its listener for stopping here.
      closed_ = true;
      state_.BeginShutdown();
      listener = listener_;
    }
    closed_cv_.notify_all();
    if (!listener) return Status::Ok();
    // Accepting stops first, then idle connections close, and the busy ones have until the
    // deadline.
    listener->Stop();
    state_.ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
    if (state_.WaitDrained(deadline)) return Status::Ok();
    state_.ForEachConnection([](Connection& c) { c.Cut(); });
    return kErrShutdownTimeout;
  }

 private:
  // Declared first and so destroyed last, after the listener and work guards that refer to it.
  ServerState state_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool serving_ = false;
  bool closed_ = false;
  std::shared_ptr<Listener> listener_;
  std::function<void(std::uint16_t)> on_listening_;
  std::atomic<std::uint16_t> port_{0};
  std::vector<net::executor_work_guard<Executor>> keep_running_;
  std::vector<std::thread> io_threads_;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

Status Server::ListenAndServe() { return impl_->ListenAndServe(); }

std::uint16_t Server::port() const { return impl_->port(); }

std::uint64_t Server::inflated_bytes() const { return impl_->inflated_bytes(); }

void Server::OnListening(std::function<void(std::uint16_t)> f) { impl_->OnListening(std::move(f)); }

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace vardelle::http
