#include "dashboard/quality_report.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

namespace vardelle::dashboard {
namespace {

constexpr std::string_view kNewGameTag = "新开档";
constexpr std::string_view kLoadSaveTag = "读档";

// A label's count moved by `n`; a label left at no count is no label.
void move(LabelCounts& counts, const std::string& label, std::int64_t n) {
  auto [it, inserted] = counts.try_emplace(label, 0);
  it->second += n;
  if (it->second == 0) counts.erase(it);
}

// The labels of a fixed-order list that counted, in that order (as FixedBuckets::Stats).
template <std::size_t N>
std::vector<BucketStat> fixedStats(std::span<const std::string_view, N> labels,
                                   const std::array<std::int64_t, N>& counts) {
  std::vector<BucketStat> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (counts[i] > 0) out.push_back({.bucket = std::string(labels[i]), .devices = counts[i]});
  }
  return out;
}

// The value at a sorted index of the list that `counts` stands for.
std::int64_t valueAt(const ValueCounts& counts, std::int64_t index) {
  for (const auto& [value, n] : counts) {
    if (index < n) return value;
    index -= n;
  }
  return counts.rbegin()->first;
}

std::int64_t percentileIndex(std::int64_t n, double p) {
  const auto index = static_cast<std::int64_t>(static_cast<double>(n - 1) * p + 0.5);
  return std::min(index, n - 1);
}

}  // namespace

void EnvTally::Add(const EnvProps& env, std::int64_t sign) {
  if (!env.gpu.empty()) move(gpus_, env.gpu, sign);
  if (env.mem_mb > 0) memory_[memoryIndex(env.mem_mb)] += sign;
  if (!env.res.empty()) move(resolutions_, env.res, sign);
  if (env.quality) move(quality_, "档位" + std::to_string(*env.quality), sign);
  if (env.lang) move(langs_, std::string(languageLabel(*env.lang)), sign);
  if (env.mod_subscribed) mods_[modIndex(*env.mod_subscribed)] += sign;
}

void EnvTally::Fill(QualityData& data) const {
  data.gpus = topBuckets(gpus_, 10);
  data.mem_buckets = fixedStats(std::span(kMemoryLabels), memory_);
  data.resolutions = topBuckets(resolutions_, 10);
  data.quality = topBuckets(quality_, 0);
  data.langs = topBuckets(langs_, 0);
  data.mod_buckets = fixedStats(std::span(kModLabels), mods_);
}

LoadPerfRow perfRowOfCounts(std::string tag, const ValueCounts& counts) {
  std::int64_t n = 0;
  // Client timings may be any int64 and come many times: sum wide so that no sum can overflow.
  __int128 sum = 0;
  for (const auto& [value, count] : counts) {
    n += count;
    sum += static_cast<__int128>(value) * count;
  }
  return LoadPerfRow{
      .tag = std::move(tag),
      .count = n,
      .avg_ms = static_cast<std::int64_t>(sum / static_cast<__int128>(n)),
      .p50_ms = valueAt(counts, percentileIndex(n, 0.5)),
      .p95_ms = valueAt(counts, percentileIndex(n, 0.95)),
  };
}

QualityData Finish(const QualityParts& parts) {
  QualityData data;
  parts.env.Fill(data);
  data.session_dur = fixedStats(std::span(kSessionLabels), parts.session_classes);
  data.exit_scenes = parts.exit_scenes;
  data.crash_rates = parts.crash_rates;
  for (const auto& [tag, counts] : parts.load_perf) {
    if (!counts.empty()) data.load_perf.push_back(perfRowOfCounts(tag, counts));
  }
  if (!parts.new_game.empty()) data.save_load.push_back(perfRowOfCounts(std::string(kNewGameTag), parts.new_game));
  if (!parts.load_save.empty()) data.save_load.push_back(perfRowOfCounts(std::string(kLoadSaveTag), parts.load_save));
  return data;
}

}  // namespace vardelle::dashboard
