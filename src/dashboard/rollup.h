#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "dashboard/queries.h"
#include "dashboard/window.h"
#include "database/migrate.h"
#include "database/mysql.h"

// Report rollups: partial aggregates of the events per business day, scope and group, folded
// in as events arrive and merged at read time with the events not folded yet.
//
// Every rollup table starts its primary key with the scope key of its rows:
//   day          date     the business day of the event's received_at
//   in_player    tinyint  (platform NOT LIKE '%Editor') IS TRUE: a row of the player scope
//   version_null tinyint  app_version IS NULL (such events match no version filter)
//   app_version  varchar(32) COALESCE(app_version, ''), under the events table's collation
// followed by the statement's own group key. Values extracted from props are utf8mb4_bin like
// the JSON column; a nullable group key is stored as a value and an IS NULL flag, so that NULL
// stays a group of its own.
namespace vardelle::dashboard {

// The events one fold statement takes: ids in (after, through], received on one of `days`.
struct FoldSlice {
  std::uint64_t after = 0;
  std::uint64_t through = 0;
  // Ascending, at least one.
  std::vector<DayBounds> days;
};

// The source of every fold statement: the slice's events `e` joined to a derived table `d` of
// its days (d.day, d.day_start, d.day_end), ending in its WHERE conditions (more may follow
// with " AND ..."). Appends the arguments, in order, to `params`.
std::string FoldSource(const FoldSlice& slice, database::Params& params);

// The scope key columns of a rollup row computed from `e`, in the order of the primary key:
// "d.day, (e.platform NOT LIKE '%Editor') IS TRUE, e.app_version IS NULL,
// COALESCE(e.app_version, '')".
std::string_view FoldScopeColumns();

// The column names of the scope key: "day, in_player, version_null, app_version".
std::string_view ScopeKeyNames();

// The four scope key columns as table declarations, to start a rollup table's columns.
std::vector<database::Column> ScopeKeyColumns();

// Texts in the order of utf8mb4_bin with PAD SPACE (the collation of values extracted from
// props): byte order, which is that of the code points in UTF-8, with the shorter text
// extended by spaces. Returns <0, 0 or >0.
int CompareBinPadSpace(std::string_view a, std::string_view b);

// An integer cell exactly (a DECIMAL sum as text, a count); NULL and anything else are 0. Sums of
// client numbers may pass int64.
__int128 ExactInteger(const database::Row& row, std::size_t i);

// `v` as decimal text, as the database writes a DECIMAL without a fraction.
std::string DecimalText(__int128 v);

// What one report keeps in the rollups.
struct ReportRollup {
  std::vector<const database::Table*> tables;
  // The statements that fold a slice into the tables, run in order in the fold's transaction.
  // Each adds the slice's events to the rows they belong to (INSERT ... SELECT ... ON DUPLICATE
  // KEY UPDATE) and never reads rows of another day.
  std::vector<Statement> (*fold)(const FoldSlice& slice) = nullptr;
};

// The rollup rows of a window of whole business days: " WHERE day BETWEEN ? AND ?" and the
// scope (" AND in_player = 1" unless all, " AND version_null = 0 AND app_version = ?" for a
// version). Appends the arguments to `params`. `alias` prefixes the columns ("r." or "").
std::string RollupWindowFilter(const Scope& scope, const DayBounds& first, const DayBounds& last,
                               database::Params& params, std::string_view alias = "");

// What a report reads the rollups with, all of it in one consistent snapshot of the database:
// the rollup rows of the days first..today, and the events above the watermark in the window.
struct RollupRead {
  database::Tx& tx;
  Scope scope;
  absl::Time window_start;
  DayBounds first;
  DayBounds today;
  // The highest event id folded in.
  std::uint64_t watermark = 0;
  // Changes whenever rollup rows of a day before `today` change (folded, re-folded, dropped).
  std::int64_t epoch = 0;

  // Identifies the merged rows of the closed days (first..today-1) of this scope.
  std::string ClosedKey(std::string_view report) const;
};

// Opens the reads of the rollups; the fold engine implements it. Reports that find it absent or
// disabled run their live statements.
class RollupReader {
 public:
  virtual ~RollupReader() = default;
  virtual bool enabled() const = 0;
  // Runs `fn` on a read of the window of `days` days counting today, in one consistent snapshot
  // of the database; returns the error of the read or of `fn`.
  virtual Status Read(const Scope& scope, std::int64_t days,
                      const std::function<Status(RollupRead&)>& fn) const = 0;
};

// A few merged results of closed days, shared by the requests that need the same ones.
// Thread-safe; the oldest entry goes when the cache is full.
template <typename T>
class ClosedDaysCache {
 public:
  explicit ClosedDaysCache(std::size_t capacity = 16) : capacity_(capacity) {}

  std::shared_ptr<const T> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  void Put(const std::string& key, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (entries_.emplace(key, value).second) {
      order_.push_back(key);
      while (order_.size() > capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
      }
    } else {
      entries_[key] = std::move(value);
    }
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const T>> entries_;
  std::list<std::string> order_;
};

// A fold step of at most this many ids moves a kept entry forward by reading the events it
// folded; a longer one reads today's rollup rows again.
inline constexpr std::uint64_t kKeptStepIds = 50000;

// What a report keeps between requests: per window, scope and epoch (RollupRead::ClosedKey) its
// merged closed days and those merged with today's rows as of the latest watermark read.
template <typename T>
struct KeptEntries {
  explicit KeptEntries(std::size_t entries, std::uint64_t step_ids = kKeptStepIds)
      : folded(entries), step_ids(step_ids) {}
  ClosedDaysCache<T> folded;
  const std::uint64_t step_ids;
};

}  // namespace vardelle::dashboard
