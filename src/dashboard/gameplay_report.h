#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "dashboard/buckets.h"
#include "dashboard/model.h"
#include "database/mysql_row.h"

// The gameplay report's answer from the rows of its statements, the same for the live read
// over the events and the read of the rollups.
namespace vardelle::dashboard {

// Rows in the columns of the live statements, in their order.
void AddBattles(const std::vector<database::Row>& rows, GameplayData& data);
void AddDispatches(const std::vector<database::Row>& rows, GameplayData& data);
void AddStories(const std::vector<database::Row>& rows, GameplayData& data);
void AddChoices(const std::vector<database::Row>& rows, GameplayData& data);
void AddBuildings(const std::vector<database::Row>& rows, GameplayData& data);
// The single row of the flow sums; none leaves zeros.
void SetStudentFlow(const std::vector<database::Row>& rows, GameplayData& data);

// Per-device figures as devices counted per class. A device's value is added with n = 1 and
// taken back with n = -1, so that a merged figure can replace the one a device had before.
// Values are the int64 the live statements' unsigned MAX/MIN reads as.
class ProgressYears {
 public:
  // A largest in-game day; days <= 0 count nowhere.
  void Add(std::int64_t day, std::int64_t n = 1);
  std::vector<BucketStat> Stats() const;

 private:
  std::array<std::int64_t, kProgressYearBuckets> years_{};
};

class StudentClasses {
 public:
  // A largest student count; counts <= 0 count nowhere.
  void Add(std::int64_t students, std::int64_t n = 1);
  std::vector<BucketStat> Stats() const;

 private:
  std::array<std::int64_t, kStudentLabels.size()> classes_{};
};

class SchoolLevels {
 public:
  // A largest school level; only 1 to kMaxShownSchoolLevel count.
  void Add(std::int64_t level, std::int64_t n = 1);
  std::vector<BucketStat> Stats() const;

 private:
  std::array<std::int64_t, kMaxShownSchoolLevel> levels_{};
};

// The first in-game day a device reached each level; the answer is the upper median per level.
class LevelPace {
 public:
  // Only levels kMinPaceLevel..kMaxPaceLevel and days > 0 count.
  void Add(std::int64_t level, std::int64_t day, std::int64_t n = 1);
  std::vector<BucketStat> Stats() const;

 private:
  // level -> in-game day -> devices
  std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> days_;
};

}  // namespace vardelle::dashboard
