#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/model.h"

// The in-memory statistics of the gameplay and quality reports: labelled counts, class
// boundaries, medians and percentiles. Pure functions, so the rules are tested on their own.
namespace vardelle::dashboard {

// Counts by label, labels in byte order.
using LabelCounts = std::map<std::string, std::int64_t>;

// One BucketStat per label, most devices first, equal counts by label in byte order; only the
// first `n` when n > 0.
std::vector<BucketStat> topBuckets(const LabelCounts& counts, std::size_t n);

// A list of classes in a fixed order: Stats() emits the labels that counted at least once,
// in that order.
class FixedBuckets {
 public:
  explicit FixedBuckets(std::span<const std::string_view> labels)
      : labels_(labels), counts_(labels.size(), 0) {}
  // Counts one more for the class at `index` (an index into the labels).
  void Add(std::size_t index) { ++counts_.at(index); }
  std::vector<BucketStat> Stats() const;

 private:
  std::span<const std::string_view> labels_;
  std::vector<std::int64_t> counts_;
};

// count, integer mean (truncated toward zero), p50 and p95 of a non-empty list of timings;
// a percentile p takes the sorted value at index floor((n - 1) * p + 0.5), at most n - 1.
LoadPerfRow perfRow(std::string tag, std::vector<std::int64_t> values);

// The element at index floor((n - 1) * 0.5 + 0.5) of the sorted non-empty list: the middle
// one, or the upper middle one when n is even.
std::int64_t upperMedian(std::vector<std::int64_t> values);

// ---- Gameplay classes.

// Progress in in-game years: "第1年" .. "第10年", then "10年+".
inline constexpr std::size_t kProgressYearBuckets = 11;
// The class of a largest in-game day (a game year has 360 days); nullopt for d <= 0.
std::optional<std::size_t> progressYearIndex(std::int64_t day);
std::string progressYearLabel(std::size_t index);

inline constexpr std::array<std::string_view, 5> kStudentLabels = {"1~5人", "6~10人", "11~20人",
                                                                   "21~50人", "50人+"};
// The class of a largest student count; nullopt for s <= 0.
std::optional<std::size_t> studentIndex(std::int64_t students);

// School levels shown: 1 to 10, labelled "%d级".
inline constexpr std::int64_t kMaxShownSchoolLevel = 10;
// Levels whose pace is reported: 2 to 10, labelled "升到%d级".
inline constexpr std::int64_t kMinPaceLevel = 2;
inline constexpr std::int64_t kMaxPaceLevel = 10;

// ---- Quality classes.

inline constexpr std::array<std::string_view, 5> kMemoryLabels = {"≤4GB", "8GB", "16GB", "32GB",
                                                                  "64GB+"};
// The class of a memory size in MiB (> 0) by whole GiB: up to 4, 5-8, 9-16, 17-32, above.
std::size_t memoryIndex(std::int64_t mem_mb);

inline constexpr std::array<std::string_view, 4> kModLabels = {"未订阅", "1~5个", "6~20个",
                                                               "20个+"};
std::size_t modIndex(std::int64_t subscribed);

// 0 简体中文, 1 繁体中文, 2 韩语, anything else 其他.
std::string_view languageLabel(std::int64_t lang);

inline constexpr std::array<std::string_view, 6> kSessionLabels = {
    "<5分钟", "5~15分钟", "15~30分钟", "30~60分钟", "1~2小时", "2小时+"};
// The class of a game session's length in seconds; zero and negative lengths are the shortest.
std::size_t sessionIndex(std::int64_t seconds);

// The machine and settings a client reported at the start of a session.
struct EnvProps {
  std::string gpu;
  std::int64_t mem_mb = 0;
  std::string res;
  std::optional<std::int64_t> quality;
  std::optional<std::int64_t> lang;
  std::optional<std::int64_t> mod_subscribed;
};

// Decodes the props of a session_start. nullopt when the text is not a JSON object or one of
// the six keys has a value of the wrong kind (text where a number belongs, a number with a
// fraction or exponent, or outside int64, a number where text belongs); null counts as absent.
// Other keys are ignored.
std::optional<EnvProps> decodeEnvProps(std::string_view json);

}  // namespace vardelle::dashboard
