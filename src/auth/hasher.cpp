/*
 * Runs password jobs on a fixed set of threads fed from one bounded queue. Run puts a job into
 * jobs_ and blocks on a future; work takes it out, runs it unlocked and completes the future. mu_
 * guards the queue, the stop flag and completed_, while bcrypt_runs_ is atomic because jobs raise
 * it without the lock.
 */
#include "auth/hasher.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "auth/password.h"

namespace vardelle::auth {
namespace {

constexpr std::size_t kMaxDefaultThreads = 4;

std::size_t defaultThreads() {
  // hardware_concurrency may report 0, which the lower bound turns into 1 thread; 6 cores give 3,
  // and 16 give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxDefaultThreads);
}

}  // namespace

Hasher::Hasher(HasherOptions options) {
  const std::size_t n = options.threads > 0 ? options.threads : defaultThreads();
  capacity_ = options.queue > 0 ? options.queue : 2 * n;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

Hasher::~Hasher() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread between testing its condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  queued_.notify_all();
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Hasher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Queued jobs still run when stopping: their callers are waiting for them.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    room_.notify_one();
    // The job must run unlocked: its wrapper takes mu_ itself to count, and other threads could
    // not take jobs meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

Status Hasher::Run(std::function<void()> job, WhenFull when_full) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::unique_lock lock(mu_);
    if (when_full == WhenFull::kWait) {
      room_.wait(lock, [this] { return stopping_ || jobs_.size() < capacity_; });
    }
    if (stopping_ || jobs_.size() >= capacity_) return kErrHasherBusy;
    // `job` and `done` are captured by reference, which depends on Run staying in finished.get()
    // until the job has ended.
    jobs_.emplace_back([this, &job, &done] {
      try {
        job();
      } catch (...) {
        done.set_exception(std::current_exception());
        return;
      }
      {
        // Counted before the caller is released, so a caller that returns finds its own job in
        // completed(). A job that threw is not counted.
        std::lock_guard count(mu_);
        ++completed_;
      }
      done.set_value();
    });
  }
  queued_.notify_one();
  // A job that threw rethrows here, in the request, where the recovery step answers it.
  finished.get();
  return Status::Ok();
}

Result<std::string> Hasher::Hash(std::string_view password, WhenFull when_full) {
  Result<std::string> hash = Error("bcrypt: not run");
  VARDELLE_TRY(Run([&] {
    hash = HashPassword(password);
    if (hash.ok()) ++bcrypt_runs_;
  }, when_full));
  return hash;
}

Result<bool> Hasher::Compare(std::string_view hash, std::string_view password, WhenFull when_full) {
  bool match = false;
  VARDELLE_TRY(Run([&] {
    if (IsBcryptHash(hash)) ++bcrypt_runs_;
    match = ComparePassword(hash, password);
  }, when_full));
  return match;
}

std::size_t Hasher::waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool Hasher::Full() const {
  std::lock_guard lock(mu_);
  return jobs_.size() >= capacity_;
}

std::uint64_t Hasher::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

}  // namespace vardelle::auth
