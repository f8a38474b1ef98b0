#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Counters, gauges and histograms that the code updates on its hot paths, and the registry
// that names them and writes them in the Prometheus text format (version 0.0.4). Updates are
// single relaxed atomic operations: no lock, no allocation. The owner of a metric keeps it;
// the registry only points at it, so a metric must outlive every scrape of its registry.
namespace vardelle::metrics {

// A value that only goes up. Safe for concurrent use.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down. Safe for concurrent use.
class Gauge {
 public:
  void Set(double v) { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
  void Add(double delta);
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> bits_{std::bit_cast<std::uint64_t>(0.0)};
};

// Counts observations into fixed buckets (upper bounds, inclusive) and keeps their sum. Safe
// for concurrent use; a scrape during updates may see a count one ahead of the buckets.
class Histogram {
 public:
  // Request latencies in seconds, from 5 ms to 10 s.
  static constexpr double kLatencyBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  // Background runs in seconds, from 10 ms to 10 minutes.
  static constexpr double kJobBuckets[] = {0.01, 0.1, 0.5, 1, 5, 15, 60, 300, 600};

  // `bounds` must be ascending; +Inf is implied.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  void ObserveDuration(std::chrono::nanoseconds d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound, then +Inf
  std::atomic<std::uint64_t> count_{0};
  Gauge sum_;
};

// The outcome of a background job's runs: how many succeeded and failed, how long they took
// and when the last one succeeded. Safe for concurrent use.
struct JobMetrics {
  Counter succeeded;
  Counter failed;
  Histogram duration{Histogram::kJobBuckets};
  // Unix seconds of the end of the last successful run; 0 before the first.
  Gauge last_success;

  // Notes one run that took `took` and ended now.
  void Record(bool ok, std::chrono::nanoseconds took);
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Names metrics and writes them out. Registration happens at start-up (it takes a lock and
// allocates); Render may run concurrently with updates and with other Renders. Names, label
// names and help texts are the caller's constants: they are written as given. Label values are
// escaped. A name registered again must keep its type and help; each of its series is one
// label set.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(std::string_view name, std::string_view help, Labels labels, const Counter& counter);
  void Add(std::string_view name, std::string_view help, Labels labels, const Gauge& gauge);
  void Add(std::string_view name, std::string_view help, Labels labels, const Histogram& histogram);
  // Values read at each scrape (pool sizes, process figures).
  void AddCounterFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);
  void AddGaugeFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);
  // The four series of a job under the label job="<job>": vardelle_job_runs_total (by
  // result "ok" / "failed"), vardelle_job_duration_seconds, vardelle_job_last_success_timestamp_seconds.
  void AddJob(std::string_view job, const JobMetrics& metrics);

  // Every family in the order of its first registration: "# HELP", "# TYPE", then its series.
  std::string Render() const;

  // The media type of Render's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Family;
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series;
  Family& family(std::string_view name, std::string_view help, Type type);
  void add(std::string_view name, std::string_view help, Type type, Labels labels, Series series);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// Adds the process's own figures, read from /proc at each scrape: process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_threads,
// process_cpu_seconds_total and process_start_time_seconds; and vardelle_build_info (1, with the
// version, compiler and build type as labels).
void AddProcessMetrics(Registry& registry);

// The version that vardelle_build_info reports.
std::string_view BuildVersion();

}  // namespace vardelle::metrics
