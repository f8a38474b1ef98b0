#pragma once

// The whole service in-process (TestService: route table, guards, middleware) with its daily
// job stopped, signed in as the first administrator, and helpers that plant telemetry rows by
// multi-row inserts. One service per test suite; every test starts from empty telemetry
// tables, an empty Redis database and an empty log.
//
// Zones: the process's local zone (through which DATETIME values pass) is made Asia/Shanghai
// explicitly, and the business zone is Asia/Shanghai unless a test sets another.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "dashboard/rollup.h"
#include "dashboard/rollup_fold.h"
#include "dashboard/service.h"
#include "dashboard/window.h"
#include "ingest/changes.h"
#include "ingest/schema.h"
#include "logger/testing.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::dashboard::testing {

using namespace std::chrono_literals;

inline constexpr const char* kLocalZone = "Asia/Shanghai";
inline constexpr const char* kBusinessZone = "Asia/Shanghai";

// One row of `events`; a player's client unless the platform says otherwise.
struct EventRow {
  std::string device_id;
  std::string name;
  std::string props = "{}";
  absl::Time at;
  std::string platform = "Windows";
  std::string app_version = "1.0.0";
};

struct DeviceRow {
  std::string device_id;
  absl::Time first_seen;
  std::string platform = "Windows";
  std::string app_version = "1.0.0";
};

// An answer: HTTP status and the envelope's parts.
struct Answer {
  unsigned status = 0;
  std::int64_t code = -1;
  std::string message;
  std::optional<boost::json::value> data;
  std::string body;

  // data[key] (data must be an object holding it).
  const boost::json::value& operator[](std::string_view key) const {
    if (!data || !data->is_object() || !data->get_object().contains(key)) {
      throw std::runtime_error("no data." + std::string(key) + " in " + body);
    }
    return data->get_object().at(key);
  }
};

// The whole process's zones: DATETIME through Shanghai, business time as given.
inline void SetZones(const char* business_zone = kBusinessZone) {
  ::setenv("TZ", kLocalZone, 1);
  ::tzset();
  if (!timex::Init(business_zone).ok()) throw std::runtime_error("timex::Init failed");
}

class DashboardServer {
 public:
  DashboardServer() {
    SetZones();
    log_path_ = ::vardelle::testing::MakeTempDir("dashboard-log") + "/log.txt";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) throw std::runtime_error("cannot open " + log_path_);
    logger::InitForTest(logger::Level::kDebug, log_fd_);

    service_ = std::make_unique<::vardelle::testing::TestService>();
    // The service's own daily job would race with the rows the tests plant; the stats tests
    // run the job themselves.
    service_->services().Stop();

    const std::string body = std::string(R"({"phone":")") + ::vardelle::testing::TestService::kAdminPhone +
                             R"(","password":")" + ::vardelle::testing::TestService::kAdminPassword + R"("})";
    ::vardelle::testing::HttpResponse login = service_->client().Request(
        "POST", "/admin/api/auth/login", body, {{"Content-Type", "application/json"}});
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(login.body, ec);
    if (ec || login.status != 200) throw std::runtime_error("log-in failed: " + login.body);
    token_ = std::string(v.at("data").at("token").as_string());
  }

  ~DashboardServer() {
    service_.reset();
    logger::InitForTest(logger::Level::kInfo, STDOUT_FILENO);
    ::close(log_fd_);
  }

  database::MySQL& db() { return service_->game_db(); }
  database::Redis& redis() { return service_->redis(); }
  const config::MySQLConfig& db_config() const { return service_->config().game_db; }
  const config::Config& config() const { return service_->config(); }

  // Empty tables, Redis database and log; the business zone back to its default.
  void Reset() {
    SetZones();
    for (const char* table : {"events", "devices", "daily_active", "daily_stats"}) {
      Exec(std::string("TRUNCATE TABLE ") + table);
    }
    // Rows changed by hand: the device counts kept of past days do not hold.
    if (Status counted = ingest::CountDeviceChange(db()); !counted.ok()) throw std::runtime_error(counted.error().message());
    // The event ids start over: so do the report rollups.
    for (const database::Table* table : RollupTables()) Exec("TRUNCATE TABLE " + table->name);
    ::vardelle::testing::FlushRedis(service_->config().redis.db);
    if (::ftruncate(log_fd_, 0) != 0) throw std::runtime_error("cannot truncate the log");
  }

  Answer Get(const std::string& target) {
    ::vardelle::testing::HttpResponse r =
        service_->client().Request("GET", target, {}, {{"Authorization", "Bearer " + token_}});
    Answer a;
    a.status = r.status;
    a.body = r.body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "no JSON envelope: " << r.status << " " << r.body;
      return a;
    }
    const boost::json::object& o = v.get_object();
    if (const auto* c = o.if_contains("code")) a.code = c->to_number<std::int64_t>();
    if (const auto* m = o.if_contains("message"); m && m->is_string()) a.message = m->get_string();
    if (const auto* d = o.if_contains("data")) a.data = *d;
    return a;
  }

  void Exec(const std::string& sql, const database::Params& params = {}) {
    Result<database::ExecResult> r = db().Exec(sql, params);
    if (!r.ok()) throw std::runtime_error(sql + ": " + r.error().message());
  }

  std::int64_t Count(const std::string& sql, const database::Params& params = {}) {
    Result<std::vector<database::Row>> rows = db().Query(sql, params);
    if (!rows.ok()) throw std::runtime_error(sql + ": " + rows.error().message());
    return rows->empty() ? 0 : (*rows)[0].Int64(0);
  }

  // Multi-row inserts of up to 1000 rows each.
  void PlantEvents(const std::vector<EventRow>& rows) {
    constexpr std::size_t kChunk = 1000;
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
      std::string sql =
          "INSERT INTO events (device_id, session_id, app_version, platform, name, props, "
          "client_ts, received_at) VALUES ";
      database::Params params;
      for (std::size_t i = from; i < std::min(rows.size(), from + kChunk); ++i) {
        const EventRow& e = rows[i];
        sql += i == from ? "(?, '', ?, ?, ?, ?, 0, ?)" : ", (?, '', ?, ?, ?, ?, 0, ?)";
        params.insert(params.end(), {e.device_id, e.app_version, e.platform, e.name, e.props, e.at});
      }
      Exec(sql, params);
    }
  }

  void PlantDevices(const std::vector<DeviceRow>& rows) {
    if (rows.empty()) return;
    std::string sql = "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ";
    database::Params params;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      const DeviceRow& d = rows[i];
      params.insert(params.end(), {d.device_id, d.first_seen, d.first_seen, d.app_version, d.platform});
    }
    Exec(sql, params);
  }

  // daily_active rows (device id, YYYY-MM-DD).
  void PlantActive(const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::string sql = "INSERT INTO daily_active (device_id, date) VALUES ";
    database::Params params;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += i == 0 ? "(?, ?)" : ", (?, ?)";
      params.insert(params.end(), {rows[i].first, rows[i].second});
    }
    Exec(sql, params);
  }

  void PlantDailyStats(const std::string& day, std::int64_t new_devices, std::int64_t events, std::int64_t dau) {
    Exec("INSERT INTO daily_stats (date, new_devices, events, dau) VALUES (?, ?, ?, ?)",
         {day, new_devices, events, dau});
  }

  // Everything logged since Reset.
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The lines of the log that contain `text`.
  std::vector<std::string> LogLines(std::string_view text) const {
    std::vector<std::string> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::string log_path_;
  int log_fd_ = -1;
  std::unique_ptr<::vardelle::testing::TestService> service_;
  std::string token_;
};

// What the fold engine gives the service: reads of the rollups folded through `watermark` under
// `epoch`, in one consistent snapshot.
class FoldedReader : public RollupReader {
 public:
  explicit FoldedReader(database::MySQL& db, bool enabled = true) : db_(db), enabled_(enabled) {}

  bool enabled() const override { return enabled_; }
  Status Read(const Scope& scope, std::int64_t days, const std::function<Status(RollupRead&)>& fn) const override {
    ++reads;
    VARDELLE_ASSIGN_OR_RETURN(database::Tx tx, db_.Begin(database::Isolation::kRepeatableRead));
    // The first read fixes the snapshot that every later read of the transaction sees.
    VARDELLE_TRY(tx.Query("SELECT id FROM events LIMIT 1"));
    const absl::Time now = timex::Now();
    RollupRead read{.tx = tx,
                    .scope = scope,
                    .window_start = WindowStart(now, days),
                    .first = BoundsOf(BusinessDay(now) - (days - 1)),
                    .today = BoundsOf(BusinessDay(now)),
                    .watermark = watermark,
                    .epoch = epoch};
    const Status st = fn(read);
    (void)tx.Rollback();
    return st;
  }

  std::uint64_t watermark = 0;
  std::int64_t epoch = 1;
  mutable int reads = 0;

 private:
  database::MySQL& db_;
  const bool enabled_;
};

// Base of the dashboard tests: one server per test suite, clean state per test.
class DashboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DashboardServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->Reset(); }

  static DashboardServer& S() { return *server_; }

  // Migrates the events table and `rollup`'s tables, and empties the latter.
  static void StartRollup(const ReportRollup& rollup) {
    database::Schema schema{.tables = {&ingest::EventTable()}, .before = {}, .after = {}};
    for (const database::Table* t : rollup.tables) schema.tables.push_back(t);
    ASSERT_TRUE(database::AutoMigrate(S().db(), schema).ok());
    for (const database::Table* t : rollup.tables) S().Exec("TRUNCATE TABLE " + t->name);
  }

  // Plants `rows`, then turns the value `null_text` of each of `columns` into NULL.
  static void PlantWithNulls(const std::vector<EventRow>& rows, std::initializer_list<const char*> columns,
                             const std::string& null_text) {
    S().PlantEvents(rows);
    for (const char* column : columns) {
      S().Exec(std::string("UPDATE events SET ") + column + " = NULL WHERE " + column + " = ?", {null_text});
    }
  }

  static std::uint64_t MaxEventId() {
    return static_cast<std::uint64_t>(S().Count("SELECT COALESCE(MAX(id), 0) FROM events"));
  }

  // The slice of the events with ids in (after, through], over the business days they fall on;
  // none when there are no such events.
  static std::optional<FoldSlice> SliceOf(std::uint64_t after, std::uint64_t through) {
    Result<std::vector<database::Row>> span = S().db().Query(
        "SELECT MIN(received_at), MAX(received_at) FROM events WHERE id > ? AND id <= ?",
        {static_cast<std::int64_t>(after), static_cast<std::int64_t>(through)});
    EXPECT_TRUE(span.ok()) << span.error().message();
    if (!span.ok() || span->empty() || (*span)[0].IsNull(0)) return std::nullopt;
    FoldSlice slice{.after = after, .through = through, .days = {}};
    for (absl::CivilDay d = BusinessDay((*span)[0].Time(0)); d <= BusinessDay((*span)[0].Time(1)); ++d) {
      slice.days.push_back(BoundsOf(d));
    }
    return slice;
  }

  // Folds `slice` into `rollup`'s tables as the engine does: its statements in one transaction,
  // with strict mode off (the casts of client text only warn).
  static void FoldSliceInto(const ReportRollup& rollup, const FoldSlice& slice) {
    const Status folded = S().db().WithTx([&](database::Tx& tx) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> mode, tx.QueryRow("SELECT @@SESSION.sql_mode"));
      const std::string before = mode ? mode->String(0) : std::string();
      std::string relaxed;
      std::stringstream modes(before);
      for (std::string m; std::getline(modes, m, ',');) {
        if (m == "STRICT_TRANS_TABLES" || m == "STRICT_ALL_TABLES") continue;
        relaxed += (relaxed.empty() ? "" : ",") + m;
      }
      VARDELLE_TRY(tx.Exec("SET SESSION sql_mode = ?", {relaxed}));
      Status st = Status::Ok();
      for (const Statement& statement : rollup.fold(slice)) {
        if (Result<database::ExecResult> done = tx.Exec(statement.sql, statement.params); !done.ok()) {
          st = done.error();
          break;
        }
      }
      VARDELLE_TRY(tx.Exec("SET SESSION sql_mode = ?", {before}));
      return st;
    });
    ASSERT_TRUE(folded.ok()) << folded.error().message();
  }

  // Folds the events with ids in (after, through] into `rollup`'s tables.
  static void FoldInto(const ReportRollup& rollup, std::uint64_t after, std::uint64_t through) {
    if (const std::optional<FoldSlice> slice = SliceOf(after, through)) FoldSliceInto(rollup, *slice);
  }

  // 00:00 of the business day `days_ago` days before today, plus `offset`.
  static absl::Time DayStart(std::int64_t days_ago, absl::Duration offset = absl::ZeroDuration()) {
    const absl::CivilDay today = absl::ToCivilDay(timex::Now(), timex::Loc());
    return absl::FromCivil(today - days_ago, timex::Loc()) + offset;
  }
  static std::string DayText(std::int64_t days_ago) { return timex::DayString(DayStart(days_ago, absl::Hours(12))); }

 private:
  inline static DashboardServer* server_ = nullptr;
};

// Everything that `fn` writes to standard output (the SQL statement log goes there).
inline std::string CaptureStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  const std::string path = ::vardelle::testing::MakeTempDir("dashboard-stdout") + "/out.txt";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int saved = ::dup(STDOUT_FILENO);
  if (file < 0 || saved < 0) throw std::runtime_error("cannot capture standard output");
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A list of {bucket, devices} as "bucket=devices" texts, for compact comparisons.
inline std::vector<std::string> Buckets(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const boost::json::value& item : list.as_array()) {
    const boost::json::object& o = item.as_object();
    out.push_back(std::string(o.at("bucket").as_string()) + "=" + std::to_string(o.at("devices").to_number<std::int64_t>()));
  }
  return out;
}

inline std::int64_t Int(const boost::json::value& v) { return v.to_number<std::int64_t>(); }
inline std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace vardelle::dashboard::testing
