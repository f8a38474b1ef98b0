#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "absl/time/time.h"

namespace vardelle::dashboard {

inline constexpr std::string_view kTableDailyStats = "daily_stats";

// The player-scope figures of one finished business day (YYYY-MM-DD), one row of `daily_stats`.
struct DailyStats {
  std::string date;
  std::int64_t new_devices = 0;
  std::int64_t events = 0;
  std::int64_t dau = 0;
};

// ---- Report answers. JSON keys are the field names, in declaration order; lists are written
// as [] when empty.

struct TopEvent {
  std::string name;
  std::int64_t count = 0;
};

// Seconds the overview figures may be cached.
inline constexpr std::int64_t kOverviewCacheTTL = 60;

struct OverviewData {
  std::int64_t cache_ttl = kOverviewCacheTTL;
  std::int64_t total_devices = 0;
  std::int64_t new_today = 0;
  std::int64_t online_now = 0;
  std::int64_t active_today = 0;
  std::int64_t events_today = 0;
  std::vector<TopEvent> top_events;
};

struct ChartPoint {
  std::string date;
  std::int64_t value = 0;
};

struct ChartData {
  std::string type;
  std::string period;
  std::vector<ChartPoint> points;
};

struct ErrorRow {
  std::string fp;
  std::string type;
  std::string msg;
  std::string scene;
  std::int64_t sessions = 0;
  std::int64_t devices = 0;
  std::int64_t repeats = 0;
  // Written as RFC 3339 in the process's local zone; none reads as 0001-01-01T00:00:00Z.
  std::optional<absl::Time> last_seen;
  std::string versions;
};

// A labelled count. In `level_pace` the number is an in-game day, in `session_dur` and
// `exit_scenes` a number of sessions.
struct BucketStat {
  std::string bucket;
  std::int64_t devices = 0;
};

struct BattleStat {
  std::string btype;
  std::int64_t starts = 0;
  std::int64_t win = 0;
  std::int64_t lose = 0;
  std::int64_t giveup = 0;
  std::int64_t total = 0;
  std::int64_t abandoned = 0;
  double avg_sec = 0;
};

struct DispatchStat {
  std::string oa;
  std::int64_t success = 0;
  std::int64_t fail = 0;
  std::int64_t total = 0;
};

struct StoryStat {
  std::string story_id;
  std::int64_t qiyu = 0;
  std::int64_t starts = 0;
  std::int64_t ends = 0;
};

struct ChoiceStat {
  std::string story_id;
  std::string option_id;
  std::int64_t count = 0;
};

struct BuildingStat {
  std::string id;
  std::int64_t builds = 0;
  std::int64_t upgrades = 0;
  std::int64_t total = 0;
};

struct StudentFlow {
  std::int64_t recruits = 0;
  std::int64_t dead = 0;
  std::int64_t left = 0;
};

struct GameplayData {
  std::vector<BattleStat> battles;
  std::vector<DispatchStat> dispatches;
  std::vector<StoryStat> stories;
  std::vector<ChoiceStat> choices;
  std::vector<BucketStat> progress_years;
  std::vector<BucketStat> school_levels;
  std::vector<BucketStat> level_pace;
  std::vector<BuildingStat> buildings;
  std::vector<BucketStat> student_buckets;
  StudentFlow student_flow;
};

struct CrashRow {
  std::string version;
  std::int64_t sessions = 0;
  std::int64_t abnormal = 0;
};

struct LoadPerfRow {
  std::string tag;
  std::int64_t count = 0;
  std::int64_t avg_ms = 0;
  std::int64_t p50_ms = 0;
  std::int64_t p95_ms = 0;
};

struct QualityData {
  std::vector<BucketStat> gpus;
  std::vector<BucketStat> mem_buckets;
  std::vector<BucketStat> resolutions;
  std::vector<BucketStat> quality;
  std::vector<BucketStat> langs;
  std::vector<BucketStat> mod_buckets;
  std::vector<BucketStat> session_dur;
  std::vector<BucketStat> exit_scenes;
  std::vector<CrashRow> crash_rates;
  std::vector<LoadPerfRow> load_perf;
  std::vector<LoadPerfRow> save_load;
};

// The JSON form of the answers; every list is an array, [] when empty.
boost::json::value ToJSON(const OverviewData& v);
boost::json::value ToJSON(const ChartData& v);
boost::json::value ToJSON(const std::vector<ErrorRow>& v);
boost::json::value ToJSON(const GameplayData& v);
boost::json::value ToJSON(const QualityData& v);
boost::json::value ToJSON(const std::vector<std::string>& v);
boost::json::value ToJSON(const std::vector<TopEvent>& v);

// `t` as RFC 3339 with the offset of the process's local zone ("Z" for UTC) and the fraction
// of a second without trailing zeros.
std::string FormatLocalRFC3339(absl::Time t);

}  // namespace vardelle::dashboard
