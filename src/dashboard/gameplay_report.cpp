/*
 * Fills GameplayData from database rows and condenses per-device figures into BucketStat lists.
 * The Add functions for rows append to their list, so repeated calls accumulate, whereas
 * SetStudentFlow overwrites. The four classes keep signed counts: replacing a device's figure
 * means adding the old value with n = -1 and the new one with n = 1. Stats reads the counts
 * without changing them, so it can be called between additions.
 */
#include "dashboard/gameplay_report.h"

#include <algorithm>
#include <string>

namespace vardelle::dashboard {

using database::Row;

// Columns are read by position, so the select order of the statement and these indexes must change
// together.
void AddBattles(const std::vector<Row>& rows, GameplayData& data) {
  for (const Row& row : rows) {
    BattleStat b{
        .btype = row.String(0),
        .starts = row.Int64(1),
        .win = row.Int64(2),
        .lose = row.Int64(3),
        .giveup = row.Int64(4),
        .total = row.Int64(5),
        .abandoned = 0,
        .avg_sec = row.Double(6),
    };
    // Battles started and never ended; more ends than starts is no negative count.
    b.abandoned = b.starts > b.total ? b.starts - b.total : 0;
    data.battles.push_back(std::move(b));
  }
}

// The total comes from its own column and is not computed from success and fail.
void AddDispatches(const std::vector<Row>& rows, GameplayData& data) {
  for (const Row& row : rows) {
    data.dispatches.push_back(
        {.oa = row.String(0), .success = row.Int64(1), .fail = row.Int64(2), .total = row.Int64(3)});
  }
}

void AddStories(const std::vector<Row>& rows, GameplayData& data) {
  for (const Row& row : rows) {
    data.stories.push_back(
        {.story_id = row.String(0), .qiyu = row.Int64(1), .starts = row.Int64(2), .ends = row.Int64(3)});
  }
}

void AddChoices(const std::vector<Row>& rows, GameplayData& data) {
  for (const Row& row : rows) {
    data.choices.push_back({.story_id = row.String(0), .option_id = row.String(1), .count = row.Int64(2)});
  }
}

void AddBuildings(const std::vector<Row>& rows, GameplayData& data) {
  for (const Row& row : rows) {
    data.buildings.push_back(
        {.id = row.String(0), .builds = row.Int64(1), .upgrades = row.Int64(2), .total = row.Int64(3)});
  }
}

void SetStudentFlow(const std::vector<Row>& rows, GameplayData& data) {
  if (rows.empty()) return;
  data.student_flow = {.recruits = rows[0].Int64(0), .dead = rows[0].Int64(1), .left = rows[0].Int64(2)};
}

void ProgressYears::Add(std::int64_t day, std::int64_t n) {
  // The same class lookup serves adding and taking back, so day 40 replaced by day 400 moves one
  // device from index 0 to index 1.
  if (std::optional<std::size_t> year = progressYearIndex(day)) years_[*year] += n;
}

std::vector<BucketStat> ProgressYears::Stats() const {
  std::vector<BucketStat> out;
  for (std::size_t i = 0; i < years_.size(); ++i) {
    // The array index is the year class, so the output runs from the earliest year up and skips
    // classes without devices.
    if (years_[i] > 0) out.push_back({.bucket = progressYearLabel(i), .devices = years_[i]});
  }
  return out;
}

void StudentClasses::Add(std::int64_t students, std::int64_t n) {
  if (std::optional<std::size_t> i = studentIndex(students)) classes_[*i] += n;
}

std::vector<BucketStat> StudentClasses::Stats() const {
  std::vector<BucketStat> out;
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    if (classes_[i] > 0) out.push_back({.bucket = std::string(kStudentLabels[i]), .devices = classes_[i]});
  }
  return out;
}

void SchoolLevels::Add(std::int64_t level, std::int64_t n) {
  // The range test comes before the cast, as level 0 would otherwise turn into a huge index. Level
  // 1 uses slot 0.
  if (level >= 1 && level <= kMaxShownSchoolLevel) levels_[static_cast<std::size_t>(level - 1)] += n;
}

std::vector<BucketStat> SchoolLevels::Stats() const {
  std::vector<BucketStat> out;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (levels_[i] > 0) out.push_back({.bucket = std::to_string(i + 1) + "级", .devices = levels_[i]});
  }
  return out;
}

void LevelPace::Add(std::int64_t level, std::int64_t day, std::int64_t n) {
  // Values ignored when added are equally ignored when taken back, which keeps the two calls
  // balanced.
  if (level < kMinPaceLevel || level > kMaxPaceLevel || day <= 0) return;
  std::map<std::int64_t, std::int64_t>& days = days_[level];
  // Dropping a day at zero keeps the map down to days that still carry a count.
  if ((days[day] += n) == 0) days.erase(day);
  // This ends the life of the map that days refers to, so it has to stay the last step.
  if (days.empty()) days_.erase(level);
}

// Finds the median from the counts without expanding them into a list. With two devices on day 3,
// one on day 5 and one on day 9, n is 4 and the index is 2; the running total reaches 2, then 3,
// so day 5 is the answer.
std::vector<BucketStat> LevelPace::Stats() const {
  std::vector<BucketStat> out;
  for (const auto& [level, days] : days_) {
    std::int64_t n = 0;
    for (const auto& [day, devices] : days) n += devices;
    if (n <= 0) continue;
    // upperMedian's index into the sorted values: floor((n - 1) * 0.5 + 0.5), at most n - 1.
    const auto index = std::min(
        static_cast<std::int64_t>(static_cast<double>(n - 1) * 0.5 + 0.5), n - 1);
    std::int64_t seen = 0;
    // The map yields days in ascending order, which makes the running total match positions in the
    // sorted values.
    for (const auto& [day, devices] : days) {
      seen += devices;
      if (seen > index) {
        // The devices field carries the median day here, not a number of devices.
        out.push_back({.bucket = "升到" + std::to_string(level) + "级", .devices = day});
        break;
      }
    }
  }
  return out;
}

}  // namespace vardelle::dashboard
