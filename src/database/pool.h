#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "database/breaker.h"

// The connection pool behind the MySQL and the Redis clients: idle connections reused newest
// first, a cap on open connections, callers waiting for one to come back, and the breaker that
// ends their wait.
namespace vardelle::database {

struct PoolStats {
  std::int64_t open = 0;
  std::int64_t idle = 0;
  std::int64_t in_use = 0;
  // How many times a caller had to wait for a connection.
  std::int64_t waits = 0;
};

struct PoolOptions {
  // Connections open at once, idle or in use; 0 or less: no limit.
  std::int64_t max_open = 0;
  // Idle connections kept for reuse; 0 or less: none.
  std::int64_t max_idle = 0;
  // An idle connection not taken again for this long is closed; zero: kept until it is taken.
  // Idle connections are taken newest first, so the ones a burst opened beyond the usual need
  // sit at the bottom and go, with what they hold (sockets, prepared statements).
  std::chrono::milliseconds max_idle_time{0};
  // How long a caller waits for a free connection before it gets PoolErrors::timeout; zero:
  // as long as it takes.
  std::chrono::milliseconds wait_timeout{0};
  // With a probe: a caller that has waited this long while no connection came back checks the
  // server with the probe, and when that fails the breaker opens at once.
  std::chrono::milliseconds stall_check{std::chrono::seconds(1)};
};

// What Acquire answers when it hands out no connection.
struct PoolErrors {
  Error closed;       // after Close
  Error unavailable;  // the breaker refuses, or a stall check failed
  // wait_timeout passed; unset when callers wait as long as it takes.
  std::optional<Error> timeout{};
};

// Connections of type `Conn` to one server, safe for concurrent use. The owner opens them
// (Acquire's `connect`) and tells which may be reused (Acquire's `usable`, Release's `reuse`);
// the pool counts them, keeps the idle ones and lets callers wait. Connections are closed
// outside the pool's lock.
template <class Conn>
class Pool {
 public:
  using ConnPtr = std::unique_ptr<Conn>;
  // Checks the server when callers wait on a pool that no longer moves.
  using Probe = std::function<Status()>;

  enum class Reuse { kKeep, kDiscard };

  Pool(Breaker& breaker, PoolOptions options, PoolErrors errors, Probe probe = {})
      : breaker_(breaker), options_(options), errors_(std::move(errors)), probe_(std::move(probe)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that `usable(conn)` accepts (the others are closed), else a new one from
  // `connect()` while under max_open, else the first that comes back. Fails with the errors of
  // PoolErrors, or with connect's error.
  template <class Usable, class Connect>
  Result<ConnPtr> Acquire(Usable usable, Connect connect) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + options_.wait_timeout;
    bool waited = false;
    for (;;) {
      if (closed_) return errors_.closed;
      // The server was found hung meanwhile: do not queue behind the calls stuck on it.
      if (breaker_.Refusing()) return errors_.unavailable;
      closeStale(lock);
      if (ConnPtr conn = takeIdle(lock, usable)) return conn;
      if (closed_) return errors_.closed;
      if (has_room()) {
        ++open_;
        lock.unlock();
        Result<ConnPtr> conn = connect();
        if (!conn.ok()) {
          lock.lock();
          --open_;
          lock.unlock();
          freed_.notify_one();
        }
        return conn;
      }
      if (!waited) {
        waited = true;
        ++waits_;
      }
      if (options_.wait_timeout.count() > 0) {
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            !has_room()) {
          return *errors_.timeout;
        }
        continue;
      }
      if (!probe_) {
        freed_.wait(lock);
        continue;
      }
      if (freed_.wait_for(lock, options_.stall_check) == std::cv_status::no_timeout) continue;
      // Every connection is taken and none came back for a while: a busy server still accepts
      // a new connection at once, a hung one does not.
      if (probing_ || std::chrono::steady_clock::now() - progress_ < options_.stall_check) continue;
      probing_ = true;
      lock.unlock();
      const Status probe = probe_();
      lock.lock();
      probing_ = false;
      if (probe.ok()) {
        progress_ = std::chrono::steady_clock::now();
        continue;
      }
      breaker_.Trip();
      freed_.notify_all();
      return errors_.unavailable;
    }
  }

  // An idle connection that `usable(conn)` accepts (the others are closed), or none: never opens
  // a connection and never waits. For work that can do without one, such as a read splitting
  // its statements over more connections while it already holds one.
  template <class Usable>
  ConnPtr TryAcquire(Usable usable) {
    std::unique_lock lock(mu_);
    if (closed_ || breaker_.Refusing()) return nullptr;
    closeStale(lock);
    return takeIdle(lock, usable);
  }

  // Gives a connection back: kept for reuse when `reuse` says so, the pool is open and fewer
  // than max_idle are idle; closed otherwise.
  void Release(ConnPtr conn, Reuse reuse) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    const bool keep = !closed_ && reuse == Reuse::kKeep && options_.max_idle > 0 &&
                      static_cast<std::int64_t>(idle_.size()) < options_.max_idle;
    if (keep) {
      idle_.push_back({std::move(conn), now});
    } else {
      --open_;
    }
    progress_ = now;
    closeStale(lock);
    lock.unlock();
    freed_.notify_one();
    conn.reset();
  }

  // Counts a connection the owner opened itself as one of the pool's; it comes back by Release.
  void Adopt() {
    std::lock_guard lock(mu_);
    ++open_;
  }

  // Reports to the breaker whether a call reached the server.
  void Observe(bool reached) {
    if (reached) {
      breaker_.Success();
      return;
    }
    breaker_.Failure();
    // Callers waiting for a connection look at the breaker again.
    if (breaker_.state() != Breaker::State::kClosed) freed_.notify_all();
  }

  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    const auto idle = static_cast<std::int64_t>(idle_.size());
    return PoolStats{.open = open_, .idle = idle, .in_use = open_ - idle, .waits = waits_};
  }

  // Closes the idle connections; connections in use close when they come back, and later
  // Acquire calls fail with PoolErrors::closed.
  void Close() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= static_cast<std::int64_t>(idle_.size());
      idle.swap(idle_);
    }
    freed_.notify_all();
  }

 private:
  struct Idle {
    ConnPtr conn;
    std::chrono::steady_clock::time_point since;
  };

  // The newest idle connection that `usable(conn)` accepts, closing those it refuses (the lock
  // is let go while one closes); null when none is left.
  template <class Usable>
  ConnPtr takeIdle(std::unique_lock<std::mutex>& lock, Usable& usable) {
    while (!idle_.empty()) {
      ConnPtr conn = std::move(idle_.back().conn);
      idle_.pop_back();
      if (usable(*conn)) return conn;
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      freed_.notify_one();
    }
    return nullptr;
  }

  bool has_room() const { return options_.max_open <= 0 || open_ < options_.max_open; }

  // Closes, outside the lock, the idle connections idle for longer than max_idle_time (the
  // oldest are first in idle_). Returns with the lock held.
  void closeStale(std::unique_lock<std::mutex>& lock) {
    if (options_.max_idle_time.count() <= 0 || idle_.empty()) return;
    const auto cutoff = std::chrono::steady_clock::now() - options_.max_idle_time;
    std::size_t stale = 0;
    while (stale < idle_.size() && idle_[stale].since < cutoff) ++stale;
    if (stale == 0) return;
    std::vector<Idle> closing(std::make_move_iterator(idle_.begin()),
                              std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(stale)));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale));
    open_ -= static_cast<std::int64_t>(stale);
    lock.unlock();
    closing.clear();
    lock.lock();
    freed_.notify_all();
  }

  Breaker& breaker_;
  const PoolOptions options_;
  const PoolErrors errors_;
  const Probe probe_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  // Oldest first.
  std::vector<Idle> idle_;
  std::int64_t open_ = 0;
  std::int64_t waits_ = 0;
  bool closed_ = false;
  // When a connection last came back, or the server was last found answering by a stall check.
  std::chrono::steady_clock::time_point progress_ = std::chrono::steady_clock::now();
  bool probing_ = false;
};

}  // namespace vardelle::database
