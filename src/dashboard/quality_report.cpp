#include "dashboard/quality_report.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vardelle::dashboard {
namespace {

constexpr std::string_view kNewGameTag = "新开档";
constexpr std::string_view kLoadSaveTag = "读档";

// A label's count moved by `n`; a label left at no count is no label.
void move(LabelCounts& counts, const std::string& label, std::int64_t n) {
  // Taking out before counting works too: the label stands at -1 until the matching +1 removes it.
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

// The values at the sorted indexes `first` <= `second` of the list the parts stand for: the
// parts are walked together in value order.
std::pair<std::int64_t, std::int64_t> valuesAt(std::span<const ValueCounts* const> parts, std::int64_t first,
                                               std::int64_t second) {
  std::vector<std::pair<ValueCounts::const_iterator, ValueCounts::const_iterator>> at;
  for (const ValueCounts* p : parts) {
    if (p != nullptr) at.emplace_back(p->begin(), p->end());
  }
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  std::int64_t seen = 0;
  bool first_found = false;
  for (;;) {
    // The smallest value left in any part, with its count over all parts.
    std::optional<std::int64_t> value;
    for (const auto& [it, end] : at) {
      if (it != end && (!value || it->first < *value)) value = it->first;
    }
    if (!value) return out;
    std::int64_t n = 0;
    for (auto& [it, end] : at) {
      if (it != end && it->first == *value) n += (it++)->second;
    }
    // `seen` is the number of list entries up to and including this value, so the value sits at an
    // index once index < seen. With the parts {100:2, 300:1} and {100:1, 200:1}, `seen` goes 3, 4,
    // 5: index 2 gives 100 and index 4 gives 300.
    seen += n;
    if (!first_found && first < seen) {
      out.first = *value;
      first_found = true;
    }
    if (second < seen) {
      out.second = *value;
      return out;
    }
  }
}

// Rounds the position (n - 1) * p to the nearest index, half up: for n = 10, 0.5 gives 5 (4.5 +
// 0.5) and 0.95 gives 9 (9.05 cut off). The min keeps the result inside the list even if the
// double arithmetic rounds up for a large n.
std::int64_t percentileIndex(std::int64_t n, double p) {
  const auto index = static_cast<std::int64_t>(static_cast<double>(n - 1) * p + 0.5);
  return std::min(index, n - 1);
}

}  // namespace

// Fields that are empty, zero or unset count nowhere, so the lists may have different totals.
// Taking a snapshot out needs the same values that were put in, or the wrong labels move.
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

// Wraps the map as a one-element parts array, so both forms share one calculation.
LoadPerfRow perfRowOfCounts(std::string tag, const ValueCounts& counts) {
  const ValueCounts* parts[] = {&counts};
  return perfRowOfCounts(std::move(tag), parts);
}

LoadPerfRow perfRowOfCounts(std::string tag, std::span<const ValueCounts* const> parts) {
  std::int64_t n = 0;
  // Client timings may be any int64 and come many times: sum wide so that no sum can overflow.
  __int128 sum = 0;
  for (const ValueCounts* part : parts) {
    if (part == nullptr) continue;
    for (const auto& [value, count] : *part) {
      n += count;
      sum += static_cast<__int128>(value) * count;
    }
  }
  const auto [p50, p95] = valuesAt(parts, percentileIndex(n, 0.5), percentileIndex(n, 0.95));
  // The division needs n above 0 and cuts toward zero: timings of 100, 100 and 101 average 100.
  return LoadPerfRow{
      .tag = std::move(tag),
      .count = n,
      .avg_ms = static_cast<std::int64_t>(sum / static_cast<__int128>(n)),
      .p50_ms = p50,
      .p95_ms = p95,
  };
}

QualityData Finish(const QualityParts& parts) {
  QualityData data;
  parts.env.Fill(data);
  data.session_dur = fixedStats(std::span(kSessionLabels), parts.session_classes);
  data.exit_scenes = parts.exit_scenes;
  data.crash_rates = parts.crash_rates;
  // Tags of every map, in byte order, each with its counts in the maps that hold it.
  std::map<std::string_view, std::vector<const ValueCounts*>> tags;
  const auto collect = [&tags](const std::map<std::string, ValueCounts>& timings) {
    for (const auto& [tag, counts] : timings) {
      if (!counts.empty()) tags[tag].push_back(&counts);
    }
  };
  collect(parts.load_perf);
  for (const std::map<std::string, ValueCounts>* more : parts.more_load_perf) {
    if (more != nullptr) collect(*more);
  }
  for (const auto& [tag, counts] : tags) data.load_perf.push_back(perfRowOfCounts(std::string(tag), counts));
  const auto saves = [&](std::string_view label, const ValueCounts& own, const std::vector<const ValueCounts*>& more) {
    std::vector<const ValueCounts*> all;
    if (!own.empty()) all.push_back(&own);
    for (const ValueCounts* m : more) {
      if (m != nullptr && !m->empty()) all.push_back(m);
    }
    if (!all.empty()) data.save_load.push_back(perfRowOfCounts(std::string(label), all));
  };
  saves(kNewGameTag, parts.new_game, parts.more_new_game);
  saves(kLoadSaveTag, parts.load_save, parts.more_load_save);
  return data;
}

}  // namespace vardelle::dashboard
