#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "dashboard/buckets.h"
#include "dashboard/model.h"

// The quality report's figures from the rows of its statements, in forms that add up: the
// live path fills them from the raw statements, the rollups from partial aggregates, and both
// turn them into the answer with Finish.
namespace vardelle::dashboard {

// The machines and settings of the devices' latest snapshots, counted by class. A snapshot
// can be taken back out, so that a device whose latest snapshot changed counts once.
class EnvTally {
 public:
  // Counts (sign +1) or uncounts (-1) one device's snapshot.
  void Add(const EnvProps& env, std::int64_t sign = 1);

  // gpus, mem_buckets, resolutions, quality, langs and mod_buckets of the answer.
  void Fill(QualityData& data) const;

 private:
  LabelCounts gpus_;
  LabelCounts resolutions_;
  LabelCounts quality_;
  LabelCounts langs_;
  std::array<std::int64_t, kMemoryLabels.size()> memory_{};
  std::array<std::int64_t, kModLabels.size()> mods_{};
};

// How often each value occurred.
using ValueCounts = std::map<std::int64_t, std::int64_t>;

// perfRow of the list holding each value `count` times; `counts` holds at least one value with
// a count above 0 and no count below 0.
LoadPerfRow perfRowOfCounts(std::string tag, const ValueCounts& counts);
// The same of the list the parts stand for together (null parts are empty).
LoadPerfRow perfRowOfCounts(std::string tag, std::span<const ValueCounts* const> parts);

// Everything the answer is made of, before the limits and orders of the lists.
struct QualityParts {
  EnvTally env;
  // Game sessions per length class (sessionIndex).
  std::array<std::int64_t, kSessionLabels.size()> session_classes{};
  // As the statements give them: ordered and limited already.
  std::vector<BucketStat> exit_scenes;
  std::vector<CrashRow> crash_rates;
  // Load timings per tag (exact bytes), save/load timings of new games and of loaded saves.
  std::map<std::string, ValueCounts> load_perf;
  ValueCounts new_game;
  ValueCounts load_save;
  // Timings counted as well, read in place (the kept days' ones, shared between requests).
  std::vector<const std::map<std::string, ValueCounts>*> more_load_perf;
  std::vector<const ValueCounts*> more_new_game;
  std::vector<const ValueCounts*> more_load_save;

  // Counts `n` game sessions of `seconds`.
  void AddSession(std::int64_t seconds, std::int64_t n) { session_classes[sessionIndex(seconds)] += n; }
};

QualityData Finish(const QualityParts& parts);

}  // namespace vardelle::dashboard
