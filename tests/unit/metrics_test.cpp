// The metrics registry: the text a scraper reads (families, series, labels, histogram
// buckets), exact counts under concurrent updates, and the process's own figures.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace vardelle::metrics {
namespace {

// Series of one family are grouped under a single header even when another family is registered in
// between, and a family keeps the place of its first series. Quote, backslash and line feed are
// escaped in label values. Whole numbers appear without a fraction, so 7.0 is written as 7.
TEST(MetricsRegistry, RendersFamiliesInRegistrationOrderWithEscapedLabels) {
  Registry registry;
  Counter ok, refused;
  Gauge in_use;
  ok.Inc(3);
  refused.Inc();
  in_use.Set(2.5);
  registry.Add("app_requests_total", "Requests.", {{"route", "/a"}, {"class", "2xx"}}, ok);
  registry.Add("app_in_use", "In use.", {}, in_use);
  registry.Add("app_requests_total", "Requests.", {{"route", "say \"hi\"\\\n"}, {"class", "4xx"}}, refused);
  registry.AddGaugeFunc("app_read", "Read at scrape.", {{"pool", "game"}}, [] { return 7.0; });

  EXPECT_EQ(registry.Render(),
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",class=\"2xx\"} 3\n"
            "app_requests_total{route=\"say \\\"hi\\\"\\\\\\n\",class=\"4xx\"} 1\n"
            "# HELP app_in_use In use.\n"
            "# TYPE app_in_use gauge\n"
            "app_in_use 2.5\n"
            "# HELP app_read Read at scrape.\n"
            "# TYPE app_read gauge\n"
            "app_read{pool=\"game\"} 7\n");
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  static constexpr double kBounds[] = {0.1, 1};
  // Of the five values below, 0.05 and 0.1 fall within 0.1, which gives 2; adding 0.5 and 1.0
  // gives 4 for the bound 1; 3.0 is counted only under +Inf, which gives 5. They add up to 4.65.
  Histogram h(kBounds);
  // On a bound counts in that bucket (upper bounds are inclusive).
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0}) h.Observe(v);
  Registry registry;
  registry.Add("app_latency_seconds", "Latency.", {{"route", "/a"}}, h);
  EXPECT_EQ(registry.Render(),
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{route=\"/a\",le=\"0.1\"} 2\n"
            "app_latency_seconds_bucket{route=\"/a\",le=\"1\"} 4\n"
            "app_latency_seconds_bucket{route=\"/a\",le=\"+Inf\"} 5\n"
            "app_latency_seconds_sum{route=\"/a\"} 4.65\n"
            "app_latency_seconds_count{route=\"/a\"} 5\n");
}

TEST(MetricsRegistry, JobSeriesCarryTheJobLabel) {
  JobMetrics job;
  job.Record(true, std::chrono::milliseconds(200));
  job.Record(false, std::chrono::milliseconds(20));
  Registry registry;
  registry.AddJob("daily", job);
  const std::string text = registry.Render();
  EXPECT_NE(text.find("vardelle_job_runs_total{job=\"daily\",result=\"ok\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vardelle_job_runs_total{job=\"daily\",result=\"failed\"} 1\n"), std::string::npos) << text;
  // Successful and failed runs share one duration histogram: 200 ms and 20 ms are both counted,
  // and both lie within the 0.5 s bucket.
  EXPECT_NE(text.find("vardelle_job_duration_seconds_count{job=\"daily\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vardelle_job_duration_seconds_bucket{job=\"daily\",le=\"0.5\"} 2\n"), std::string::npos) << text;
  // The last success is a recent Unix time.
  EXPECT_GT(job.last_success.Value(), 1.7e9);
}

TEST(MetricsRegistry, RefusesASeriesTwiceAndANameWithAnotherType) {
  Registry registry;
  Counter c;
  Gauge g;
  registry.Add("app_x_total", "X.", {{"a", "1"}}, c);
  // Each call breaks one rule only: here the same labels again, then new labels with a gauge under
  // a counter's name, then new labels with a different help text.
  EXPECT_THROW(registry.Add("app_x_total", "X.", {{"a", "1"}}, c), std::logic_error);
  EXPECT_THROW(registry.Add("app_x_total", "X.", {{"a", "2"}}, g), std::logic_error);
  EXPECT_THROW(registry.Add("app_x_total", "Other help.", {{"a", "2"}}, c), std::logic_error);
}

TEST(MetricsRegistry, ConcurrentUpdatesAreAllCountedWhileScraped) {
  static constexpr double kBounds[] = {0.5};
  Counter counter;
  Gauge gauge;
  Histogram histogram(kBounds);
  Registry registry;
  registry.Add("app_c_total", "C.", {}, counter);
  registry.Add("app_g", "G.", {}, gauge);
  registry.Add("app_h", "H.", {}, histogram);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Inc();
        gauge.Add(1);
        // Half the values fall in the 0.5 bucket and half only under +Inf. Both are exact in
        // binary, so the sum collects no rounding error: 40000 * 1.25 = 50000.
        histogram.Observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  // The rendered text is ignored; the scraper is there so that reads overlap the updates, which
  // must still all be counted.
  std::thread scraper([&] {
    for (int i = 0; i < 50; ++i) (void)registry.Render();
  });
  for (auto& t : threads) t.join();
  scraper.join();
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(gauge.Value(), double{kThreads * kEach});
  const Histogram::Snapshot s = histogram.Read();
  EXPECT_EQ(s.count, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(s.cumulative[0], std::uint64_t{kThreads * kEach / 2});
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 1.25);
}

// Returns the value of a series without labels, or -1 when it is absent, which fails the lower
// bounds checked below. The line feed in front ties the match to the start of a line, and the
// blank behind keeps a longer name from matching. The offset of name.size() + 2 skips both along
// with the name.
double Sample(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ProcessMetrics, ReportTheRunningProcess) {
  Registry registry;
  AddProcessMetrics(registry);
  const std::string text = registry.Render();
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20) << text;
  // Standard input, output and error account for the minimum of three.
  EXPECT_GE(Sample(text, "process_open_fds"), 3) << text;
  EXPECT_GE(Sample(text, "process_max_fds"), Sample(text, "process_open_fds")) << text;
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0) << text;
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 1.7e9) << text;
  // Two more threads while they run.
  const double before = Sample(text, "process_threads");
  EXPECT_GE(before, 1) << text;
  std::atomic<bool> stop{false};
  // Both threads spin until stop is set, so they still exist when the registry is rendered again.
  std::thread a([&] { while (!stop) std::this_thread::yield(); });
  std::thread b([&] { while (!stop) std::this_thread::yield(); });
  // Not a fatal check on purpose: returning here would destroy two threads that can still be
  // joined, which ends the process. The exact + 2 requires that no other thread starts or ends
  // between the two renders.
  EXPECT_EQ(Sample(registry.Render(), "process_threads"), before + 2);
  // Must come before the joins, which would otherwise wait forever.
  stop = true;
  a.join();
  b.join();
  EXPECT_NE(text.find("vardelle_build_info{version=\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vardelle::metrics
