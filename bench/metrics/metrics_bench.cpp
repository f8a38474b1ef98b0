// What counting costs one request: the updates the request metrics and the intake counters
// make per event batch (a status-class counter, the latency histogram, accepted and duplicate
// counters), alone and with all threads on the same series; and what a scrape costs.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/metrics.h"

namespace vardelle::metrics {
namespace {

struct Series {
  Counter by_class;
  Histogram latency{Histogram::kLatencyBuckets};
  Counter accepted;
  Counter duplicates;
};

Series& Shared() {
  static Series s;
  return s;
}

void BM_CountOneBatch(benchmark::State& state) {
  Series& s = Shared();
  auto latency = std::chrono::microseconds(700);
  for (auto _ : state) {
    s.by_class.Inc();
    s.latency.ObserveDuration(latency);
    s.accepted.Inc(20);
    s.duplicates.Inc(0);
    latency += std::chrono::microseconds(1);
    if (latency > std::chrono::milliseconds(40)) latency = std::chrono::microseconds(700);
  }
}
BENCHMARK(BM_CountOneBatch)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_RenderServiceSizedRegistry(benchmark::State& state) {
  // About as many series as the service registers: 29 routes and the unmatched ones.
  Registry registry;
  static Series series[37];
  for (int i = 0; i < 37; ++i) {
    const std::string route = "/route/" + std::to_string(i);
    registry.Add("app_requests_total", "R.", {{"route", route}, {"status", "2xx"}}, series[i].by_class);
    registry.Add("app_latency_seconds", "L.", {{"route", route}}, series[i].latency);
  }
  AddProcessMetrics(registry);
  for (auto _ : state) benchmark::DoNotOptimize(registry.Render());
}
BENCHMARK(BM_RenderServiceSizedRegistry);

}  // namespace
}  // namespace vardelle::metrics
