// Demo data through HTTP and through its Service: the whole service in-process against the real
// MariaDB and Redis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "dashboard/queries.h"
#include "dashboard/window.h"
#include "demo/demo.h"
#include "demo/handler.h"
#include "logger/testing.h"
#include "support/process.h"
#include "support/service.h"
#include "support/tcp_proxy.h"
#include "timex/timex.h"

namespace vardelle::demo {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::HttpClient;
using testing::HttpResponse;
using testing::TestService;

// Exact bodies, compared as whole strings. The failure texts say which operation failed and
// nothing of the cause, and the plain success has no data member.
constexpr std::string_view kSeedFailed = R"({"code":500001,"message":"生成演示数据失败"})";
constexpr std::string_view kPurgeFailed = R"({"code":500001,"message":"清除演示数据失败"})";
constexpr std::string_view kSuccess = R"({"code":0,"message":"success"})";

// Throws on a body that is not JSON or has no data object, with the body in the message, so that a
// wrong answer ends the test at its source and not at a later lookup.
json::object DataOf(const HttpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data") || !v.as_object().at("data").is_object()) {
    throw std::runtime_error("no data object in " + r.body);
  }
  return v.as_object().at("data").as_object();
}

// The rows that two seedings of one day must share.
struct Snapshot {
  std::vector<std::tuple<std::string, std::string, std::string>> devices;
  std::vector<std::pair<std::string, std::string>> active;
  // Session id, name, received_at and client_ts. The row id helps to order the rows in Take() but
  // is not kept, since a second seeding inserts new rows.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> events;
  bool operator==(const Snapshot&) const = default;
};

// Runs one service for the whole suite, because starting it is costly compared with a test, and
// restores a blank state before each test by emptying the tables, Redis and the log. Tests reach
// the demo code over HTTP through SeedHTTP and PurgeHTTP, or build a Service of their own on the
// same stores when they need short intervals or a chosen clock time.
class DemoDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_path_ = testing::MakeTempDir("demo-log") + "/log.txt";
    // O_APPEND matters because the tests truncate this open file. Without it the next write would
    // land at the old offset and leave a run of NUL bytes in front of the new text.
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    logger::InitForTest(logger::Level::kInfo, log_fd_);
    // Created after the logger is pointed at the file, so that its log lines land there. The
    // logins below need the running service, and creating the operator needs the super admin's
    // token.
    svc_ = new TestService();
    super_ = Login(TestService::kAdminPhone, TestService::kAdminPassword);
    const std::string password = "Demo1Password";
    json::object body{{"name", "op"}, {"phone", "13900000012"}, {"role", "operator"}, {"password", password}};
    HttpResponse created = Call("POST", "/admin/api/admins", json::serialize(body), super_);
    if (created.status != 200) throw std::runtime_error("create operator: " + created.body);
    operator_ = Login("13900000012", password);
  }
  static void TearDownTestSuite() {
    // The service goes first, while its log descriptor is still open. The logger then returns to
    // standard output before the descriptor is closed.
    delete svc_;
    svc_ = nullptr;
    logger::InitForTest(logger::Level::kInfo, STDOUT_FILENO);
    ::close(log_fd_);
  }
  void SetUp() override {
    for (const char* table : {"events", "devices", "daily_active", "feedbacks", "daily_stats"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    // Drops the seeding marker, the presence set and the cached statistics of the previous test.
    // The tokens from SetUpTestSuite have to stay usable across this flush.
    ASSERT_TRUE(svc_->redis().Command({"FLUSHDB"}).ok());
    // Lets Log() return only what was written since this point.
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
  }

  static std::string Login(const std::string& phone, const std::string& password) {
    json::object body{{"phone", phone}, {"password", password}};
    // Goes to the client directly, because Call() would add a bearer token and none exists yet.
    HttpResponse r = svc_->client().Request("POST", "/admin/api/auth/login", json::serialize(body),
                                            {{"Content-Type", "application/json"}});
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    return std::string(DataOf(r).at("token").as_string());
  }

  static HttpResponse Call(std::string_view method, const std::string& target, std::string_view body,
                           const std::string& token) {
    testing::HttpHeaders headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return svc_->client().Request(method, target, body, headers);
  }
  static HttpResponse SeedHTTP() { return Call("POST", "/admin/api/demo-data", {}, super_); }
  static HttpResponse PurgeHTTP() { return Call("DELETE", "/admin/api/demo-data", {}, super_); }

  // Failures of the test's own SQL throw, so a broken setup stops the test and is not mistaken for
  // a wrong result of the code under test.
  static void Exec(const std::string& sql, const database::Params& params = {}) {
    Result<database::ExecResult> r = svc_->game_db().Exec(sql, params);
    if (!r.ok()) throw std::runtime_error(sql + ": " + r.error().message());
  }
  static std::vector<database::Row> Rows(const std::string& sql, const database::Params& params = {}) {
    Result<std::vector<database::Row>> r = svc_->game_db().Query(sql, params);
    if (!r.ok()) throw std::runtime_error(sql + ": " + r.error().message());
    return *r;
  }
  // Reads the first column of the first row. A query that finds no row also yields 0, so a caller
  // that must tell a zero from a missing row needs a second check.
  static std::int64_t Count(const std::string& sql, const database::Params& params = {}) {
    std::vector<database::Row> rows = Rows(sql, params);
    return rows.empty() ? 0 : rows[0].Int64(0);
  }
  // Rows of the four demo tables whose device id has the demo prefix.
  static std::int64_t DemoRows() {
    std::int64_t n = 0;
    for (const char* table : {"events", "devices", "daily_active", "feedbacks"}) {
      // The hyphen belongs to the prefix: demo-client matches, demox-1 does not.
      n += Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE device_id LIKE 'demo-%'");
    }
    return n;
  }

  // A failed command and a missing key both give nullopt.
  static std::optional<std::string> Get(const std::string& key) {
    Result<database::Reply> r = svc_->redis().Command({"GET", key});
    if (!r.ok() || r->is_nil()) return std::nullopt;
    return r->str;
  }
  static bool Exists(const std::string& key) {
    Result<database::Reply> r = svc_->redis().Command({"EXISTS", key});
    return r.ok() && r->integer == 1;
  }
  static std::map<std::string, std::string> Presence() {
    std::map<std::string, std::string> out;
    Result<database::Reply> r = svc_->redis().Command({"ZRANGE", "online:devices", "0", "-1", "WITHSCORES"});
    if (!r.ok()) throw std::runtime_error("zrange: " + r.error().message());
    // WITHSCORES replies with a flat array of member, score, member, score, hence the step of two.
    // Scores stay text, so a score of 100 is compared as "100".
    for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2)
      out[r->elements[i].str] = r->elements[i + 1].str;
    return out;
  }

  // Takes the day in the service's own time zone. The machine's zone could put the test on another
  // date than the rows and cache keys it checks.
  static absl::CivilDay Today() { return absl::ToCivilDay(timex::Now(), timex::Loc()); }
  // With the defaults the key for the player scope ends in ":player:all"; the last part is the app
  // version, and "all" is the entry without a version filter.
  static std::string CacheKey(const std::string& scope, const std::string& version = "all") {
    return "admin:stats:daily:v4:" + absl::FormatCivilTime(Today()) + ":" + scope + ":" + version;
  }
  static void PlantCache() {
    // Two unfiltered entries that a seeding or purge has to drop, and one for version 1.0.9 that a
    // seeding leaves alone.
    for (const std::string& key : {CacheKey("player"), CacheKey("all"), CacheKey("player", "1.0.9")}) {
      ASSERT_TRUE(svc_->redis().Command({"HSET", key, "events_today", "1"}).ok());
    }
  }

  // The ORDER BY clauses make two snapshots comparable with ==, as SQL promises no row order
  // without them.
  static Snapshot Take() {
    Snapshot s;
    for (const database::Row& r :
         Rows("SELECT device_id, first_seen, last_seen FROM devices ORDER BY device_id")) {
      s.devices.emplace_back(r.String(0), r.String(1), r.String(2));
    }
    for (const database::Row& r : Rows("SELECT device_id, date FROM daily_active ORDER BY device_id, date")) {
      s.active.emplace_back(r.String(0), r.String(1));
    }
    for (const database::Row& r : Rows("SELECT session_id, name, received_at, client_ts FROM events ORDER BY "
                                       "session_id, received_at, id")) {
      s.events.emplace_back(r.String(0), r.String(1), r.String(2), r.String(3));
    }
    return s;
  }

  static std::string Log() {
    // Opens the file anew by its path, so reading does not touch the descriptor the logger writes
    // through.
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Static, because the framework builds a new fixture object for each test while the service is
  // shared by the suite. Owned here: made in SetUpTestSuite and deleted in TearDownTestSuite.
  static TestService* svc_;
  // Bearer tokens of the super admin and of the operator, the role that is refused access to demo
  // data.
  static std::string super_;
  static std::string operator_;
  static std::string log_path_;
  static int log_fd_;
};

TestService* DemoDataTest::svc_ = nullptr;
std::string DemoDataTest::super_;
std::string DemoDataTest::operator_;
std::string DemoDataTest::log_path_;
int DemoDataTest::log_fd_ = -1;

// Moves a table away for the life of the guard, so that every statement on it fails.
class TableGone {
 public:
  // With the table "events", statements on that name fail until the guard ends, as the data sits
  // in events_gone. If the rename itself fails, the constructor throws and the destructor does not
  // run, so nothing is renamed back.
  TableGone(database::MySQL& db, std::string table) : db_(db), table_(std::move(table)) {
    if (!db_.Exec("RENAME TABLE " + table_ + " TO " + table_ + "_gone").ok())
      throw std::runtime_error("rename");
  }
  // Ignores the result because a destructor must not throw. The guard has to end inside its test:
  // the next SetUp deletes from these tables by their normal names.
  ~TableGone() { (void)db_.Exec("RENAME TABLE " + table_ + "_gone TO " + table_); }

 private:
  database::MySQL& db_;
  std::string table_;
};

TEST_F(DemoDataTest, SeedingWritesAMonthOfDemoTelemetry) {
  PlantCache();
  // The moment of seeding is not known exactly, so times taken on both sides bracket it for the
  // checks of purge_at and of the marker.
  const absl::Time before = absl::Now();
  HttpResponse r = SeedHTTP();
  const absl::Time after = absl::Now();
  ASSERT_EQ(r.status, 200u) << r.body;
  const json::object data = DataOf(r);
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  // The vector comparison fixes the order of the members too, since a Boost.JSON object keeps its
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "events", "feedbacks", "purge_at"}));
  EXPECT_EQ(data.at("devices").to_number<std::int64_t>(), 42);
  EXPECT_EQ(data.at("feedbacks").to_number<std::int64_t>(), 6);
  // Taken from the answer, as the number is not a constant of this test; the table and the log
  // line are then held against it.
  const std::int64_t events = data.at("events").to_number<std::int64_t>();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  // purge_at has minute precision, so a seeding that crosses a minute boundary may show either of
  // two texts. If both times fall in the same minute, the set holds one.
  const std::set<std::string> purge_at = {
      absl::FormatTime("%Y-%m-%d %H:%M", before + absl::Hours(24), timex::Loc()),
      absl::FormatTime("%Y-%m-%d %H:%M", after + absl::Hours(24), timex::Loc())};
  EXPECT_TRUE(purge_at.count(std::string(data.at("purge_at").as_string()))) << data.at("purge_at");

  // Every row carries the demo prefix.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 6);
  for (const char* table : {"events", "devices", "daily_active", "feedbacks"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE device_id NOT LIKE 'demo-%'"), 0)
        << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE props <> '{}' OR app_version <> '1.0.9' OR platform <> "
                  "'windows'"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices WHERE app_version <> '1.0.9' OR platform <> 'windows'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE content NOT LIKE '【演示数据】%'"), 0);

  // No first day today; every device active on its first day.
  const absl::Time today_start = absl::FromCivil(Today(), timex::Loc());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices WHERE first_seen >= ?", {today_start}), 0);
  std::set<std::pair<std::string, std::string>> active;
  for (const database::Row& a : Rows("SELECT device_id, date FROM daily_active"))
    active.insert({a.String(0), a.String(1)});
  for (const database::Row& d : Rows("SELECT device_id, first_seen FROM devices")) {
    // Turns first_seen into a calendar day and looks for that device and day among the active
    // pairs.
    EXPECT_TRUE(active.count({d.String(0), timex::DayString(d.Time(1))})) << d.String(0);
  }

  // Every session starts with game_start.
  std::map<std::string, std::string> first_event;
  for (const database::Row& e : Rows("SELECT session_id, name FROM events ORDER BY received_at, id")) {
    // emplace leaves an existing key alone, so with rows ordered by time the map keeps the
    // earliest event name of each session.
    first_event.emplace(e.String(0), e.String(1));
  }
  // One session per device and active day: the number of distinct sessions must equal the number
  // of daily_active rows.
  EXPECT_EQ(static_cast<std::size_t>(Count("SELECT COUNT(*) FROM daily_active")), first_event.size());
  for (const auto& [session, name] : first_event) {
    EXPECT_EQ(session.rfind("demo-s-", 0), 0u);
    EXPECT_EQ(name, "game_start") << session;
  }

  // Presence, marker and overview cache.
  const std::optional<std::string> marker = Get("demo:seeded_at");
  ASSERT_TRUE(marker.has_value());
  EXPECT_GE(std::stoll(*marker), absl::ToUnixSeconds(before));
  EXPECT_LE(std::stoll(*marker), absl::ToUnixSeconds(after));
  std::map<std::string, std::string> want_presence;
  // The presence score is the seeding time itself, so devices 1 to 7 must all carry the marker's
  // value.
  for (int i = 1; i <= 7; ++i) want_presence[deviceID(i)] = *marker;
  EXPECT_EQ(Presence(), want_presence);
  EXPECT_FALSE(Exists(CacheKey("player")));
  EXPECT_FALSE(Exists(CacheKey("all")));
  EXPECT_TRUE(Exists(CacheKey("player", "1.0.9"))) << "only the unfiltered entries are dropped";

  // daily_stats recomputed for the 29 days before today, with the demo figures.
  std::vector<database::Row> stats = Rows("SELECT date, events, dau FROM daily_stats ORDER BY date");
  // From Today() - 29 to Today() - 1 makes 29 days. Today has telemetry but no daily_stats row.
  ASSERT_EQ(stats.size(), 29u);
  EXPECT_EQ(stats.front().String(0), absl::FormatCivilTime(Today() - 29));
  EXPECT_EQ(stats.back().String(0), absl::FormatCivilTime(Today() - 1));
  std::int64_t past_events = 0;
  for (const database::Row& s : stats) {
    EXPECT_EQ(s.Int64(2), Count("SELECT COUNT(*) FROM daily_active WHERE date = ?", {s.String(0)}))
        << s.String(0);
    past_events += s.Int64(1);
  }
  // The daily figures must add up to the events received before midnight, which shows that no past
  // event fell outside the 29 days or was counted twice.
  EXPECT_EQ(past_events, Count("SELECT COUNT(*) FROM events WHERE received_at < ?", {today_start}));

  // Fixes the form of the log line: message, a tab, then a JSON object with its members in this
  // order.
  EXPECT_NE(
      Log().find("demo: seeded\t{\"devices\":42,\"events\":" + std::to_string(events) + ",\"feedbacks\":6}"),
      std::string::npos)
      << Log();
}

TEST_F(DemoDataTest, ASecondSeedingReplacesTheFirstWithTheSameTelemetry) {
  ASSERT_EQ(SeedHTTP().status, 200u);
  const Snapshot first = Take();
  HttpResponse again = SeedHTTP();
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Take(), first);
  EXPECT_EQ(DataOf(again).at("events").to_number<std::size_t>(), first.events.size());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 6);
}

TEST_F(DemoDataTest, PurgeRemovesDemoRowsAndNothingElse) {
  // Noon keeps the rows well away from both day boundaries, so they count for yesterday in the
  // recomputed statistics.
  const absl::Time yesterday_noon = absl::FromCivil(absl::CivilHour(Today() - 1) + 12, timex::Loc());
  // An ordinary id, a near miss without the hyphen, and an id that has the demo prefix although
  // the generator did not make it.
  for (const char* device : {"dev-real", "demox-1", "demo-client"}) {
    Exec(
        "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES (?, ?, ?, "
        "'1.0', 'Windows')",
        {device, yesterday_noon, yesterday_noon});
    Exec("INSERT INTO daily_active (device_id, date) VALUES (?, ?)",
         {device, absl::FormatCivilTime(Today() - 1)});
    Exec(
        "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
        "received_at) "
        "VALUES (?, 's', '1.0', 'Windows', 'game_start', '{}', 0, ?)",
        {device, yesterday_noon});
    Exec(
        "INSERT INTO feedbacks (device_id, content, status, created_at, updated_at) VALUES (?, 'real', "
        "'open', ?, ?)",
        {device, yesterday_noon, yesterday_noon});
    ASSERT_TRUE(svc_->redis().Command({"ZADD", "online:devices", "100", device}).ok());
  }
  ASSERT_EQ(SeedHTTP().status, 200u);
  // Planted after the seeding, because the seeding itself drops the unfiltered entries and would
  // leave the purge nothing to prove.
  PlantCache();

  HttpResponse r = PurgeHTTP();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(DemoRows(), 0);
  for (const char* table : {"events", "devices", "daily_active", "feedbacks"}) {
    std::set<std::string> left;
    for (const database::Row& row : Rows(std::string("SELECT device_id FROM ") + table))
      left.insert(row.String(0));
    EXPECT_EQ(left, (std::set<std::string>{"dev-real", "demox-1"})) << table;
  }
  // demo-client was sent by a client, but its id has the prefix and goes too, except from the
  // presence set, which only loses the generator's members.
  EXPECT_EQ(Presence(), (std::map<std::string, std::string>{
                            {"demo-client", "100"}, {"demox-1", "100"}, {"dev-real", "100"}}));
  EXPECT_FALSE(Get("demo:seeded_at").has_value());
  EXPECT_FALSE(Exists(CacheKey("player")));
  EXPECT_FALSE(Exists(CacheKey("all")));
  // Yesterday's statistics count the two remaining players' rows only.
  std::vector<database::Row> y = Rows("SELECT new_devices, events, dau FROM daily_stats WHERE date = ?",
                                      {absl::FormatCivilTime(Today() - 1)});
  ASSERT_EQ(y.size(), 1u);
  // dev-real and demox-1 each left one first day, one event and one active day, so all three
  // figures are 2.
  EXPECT_EQ(y[0].Int64(0), 2);
  EXPECT_EQ(y[0].Int64(1), 2);
  EXPECT_EQ(y[0].Int64(2), 2);
}

TEST_F(DemoDataTest, TheDeviceChartsOfPastDaysFollowSeedingAndPurge) {
  const std::string first = absl::FormatCivilTime(Today() - 29);
  const std::string last = absl::FormatCivilTime(Today());
  // Each day by its own statement of the dashboard, as "day=value".
  const auto statements = [&](dashboard::ChartType type) {
    std::string out;
    for (absl::CivilDay d = Today() - 29; d <= Today(); ++d) {
      const dashboard::DayBounds day = dashboard::BoundsOf(d);
      const dashboard::Statement q = dashboard::chartStatement(type, dashboard::Scope{}, day, dashboard::ChartDay::kOther);
      out += day.text + "=" + std::to_string(Count(q.sql, q.params)) + " ";
    }
    return out;
  };
  const auto chart = [&](const char* type) {
    HttpResponse r = Call("GET", std::string("/admin/api/dashboard/chart?type=") + type + "&start=" + first + "&end=" + last, {}, super_);
    boost::json::value v = boost::json::parse(r.body);
    std::string out;
    for (const boost::json::value& p : v.at("data").at("points").as_array()) {
      out += std::string(p.at("date").as_string()) + "=" + std::to_string(p.at("value").to_number<std::int64_t>()) + " ";
    }
    return out;
  };
  const auto expect_as_statements = [&](const char* when) {
    EXPECT_EQ(chart("active_devices"), statements(dashboard::ChartType::kActiveDevices)) << when;
    EXPECT_EQ(chart("new_devices"), statements(dashboard::ChartType::kNewDevices)) << when;
  };
  expect_as_statements("before");
  ASSERT_EQ(SeedHTTP().status, 200u);
  expect_as_statements("seeded");
  ASSERT_EQ(PurgeHTTP().status, 200u);
  expect_as_statements("purged");
  // Every change started was finished.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_changes WHERE started = finished AND started > 0"), 1);
}

TEST_F(DemoDataTest, APurgeWithoutDemoDataStillRecomputesAndDropsTheCache) {
  const std::string day = absl::FormatCivilTime(Today() - 5);
  // Figures with no rows behind them: the purge has to replace them, even though it finds no demo
  // data to delete.
  Exec("INSERT INTO daily_stats (date, new_devices, events, dau) VALUES (?, 9, 999, 9)", {day});
  PlantCache();
  HttpResponse r = PurgeHTTP();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(Count("SELECT events FROM daily_stats WHERE date = ?", {day}), 0);
  // Needed beside the check above, because Count() also gives 0 for a missing row. With 29 rows
  // present, that 0 is a recomputed value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_stats"), 29);
  EXPECT_FALSE(Exists(CacheKey("player")));
  EXPECT_FALSE(Exists(CacheKey("all")));
}

TEST_F(DemoDataTest, FailuresAnswerWithoutTheirCause) {
  {
    // A missing table makes the SQL fail inside both operations, and the answers must still be the
    // fixed texts without the database error.
    TableGone gone(svc_->game_db(), "events");
    HttpResponse seed = SeedHTTP();
    EXPECT_EQ(seed.status, 500u);
    EXPECT_EQ(seed.body, kSeedFailed);
    HttpResponse purge = PurgeHTTP();
    EXPECT_EQ(purge.status, 500u);
    EXPECT_EQ(purge.body, kPurgeFailed);
  }
  // A purge stops at the first failed table: events are gone, devices are not reached.
  ASSERT_EQ(SeedHTTP().status, 200u);
  {
    TableGone gone(svc_->game_db(), "daily_active");
    EXPECT_EQ(PurgeHTTP().body, kPurgeFailed);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  // Counted after the guard has put the table back; its rows were out of the purge's reach.
  EXPECT_GT(Count("SELECT COUNT(*) FROM daily_active"), 0);
  // Marker and presence set survive a purge that stopped half-way, so the automatic purge still
  // has a marker to act on later.
  EXPECT_TRUE(Get("demo:seeded_at").has_value());
  EXPECT_EQ(Presence().size(), 7u);
}

TEST_F(DemoDataTest, ATableThatFailsKeepsTheTablesWrittenBefore) {
  // feedbacks is written last; the telemetry before it stays until the next purge.
  Exec("ALTER TABLE feedbacks ADD COLUMN must_fill INT NOT NULL");
  // The new column is NOT NULL and has no default, so an insert that does not name it is rejected.
  // The other tables are untouched, which confines the failure to feedbacks.
  HttpResponse seed = SeedHTTP();
  // Restored before the checks: the ASSERT further down can leave the test early, and the altered
  // table would then spoil the tests that follow.
  Exec("ALTER TABLE feedbacks DROP COLUMN must_fill");
  EXPECT_EQ(seed.body, kSeedFailed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  EXPECT_GT(Count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 0);
  // The marker is not set when a table fails, so the rows left behind have no marker for the
  // automatic purge to go by; the explicit purge below removes them.
  EXPECT_FALSE(Get("demo:seeded_at").has_value());
  ASSERT_EQ(PurgeHTTP().status, 200u);
  EXPECT_EQ(DemoRows(), 0);
}

TEST_F(DemoDataTest, OnlySuperAdminsReachDemoData) {
  for (const char* method : {"POST", "DELETE"}) {
    HttpResponse r = Call(method, "/admin/api/demo-data", {}, operator_);
    EXPECT_EQ(r.status, 403u) << method;
    EXPECT_EQ(r.body, R"({"code":403001,"message":"权限不足"})") << method;
    // Sent without an Authorization header: an unknown caller gets 401, a known one with too low a
    // role gets 403.
    EXPECT_EQ(svc_->client().Request(method, "/admin/api/demo-data").status, 401u) << method;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_FALSE(Get("demo:seeded_at").has_value());
}

TEST_F(DemoDataTest, AutoPurgeDecidesByTheMarkersAge) {
  Service demo(svc_->game_db(), svc_->redis());
  // One fixed time serves both the markers and AutoPurgeOnce, so the seconds spent seeding between
  // the cases cannot shift a marker across the limit.
  const absl::Time now = absl::Now();
  const std::int64_t unix = absl::ToUnixSeconds(now);
  struct Case {
    std::string what;
    std::optional<std::string> marker;
    AutoPurgeOutcome want;
    bool purged;
    bool marker_left;
  };
  // The limit is 86400 seconds and inclusive: a marker 86399 seconds old is not due, one 86400
  // seconds old is purged. A marker from the future has a negative age and is kept. Text after the
  // digits or a number beyond 64 bits makes the marker bad, while a leading plus sign is accepted.
  const Case cases[] = {
      {"no marker", std::nullopt, AutoPurgeOutcome::kNoMarker, false, false},
      {"23h59m old", std::to_string(unix - 86400 + 60), AutoPurgeOutcome::kNotDue, false, true},
      {"a second short of 24h", std::to_string(unix - 86399), AutoPurgeOutcome::kNotDue, false, true},
      {"from the future", std::to_string(unix + 3600), AutoPurgeOutcome::kNotDue, false, true},
      {"not a number", "abc", AutoPurgeOutcome::kBadMarkerDropped, false, false},
      {"number and text", "12x", AutoPurgeOutcome::kBadMarkerDropped, false, false},
      {"beyond 64 bits", "99999999999999999999", AutoPurgeOutcome::kBadMarkerDropped, false, false},
      {"just 24h", std::to_string(unix - 86400), AutoPurgeOutcome::kPurged, true, false},
      {"two days", "+" + std::to_string(unix - 2 * 86400), AutoPurgeOutcome::kPurged, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeds anew for each case, since an earlier one may have purged the rows. This also writes a
    // fresh marker, which the case then overwrites or deletes.
    ASSERT_TRUE(demo.Seed().ok());
    if (c.marker) {
      ASSERT_TRUE(svc_->redis().Command({"SET", "demo:seeded_at", *c.marker}).ok());
    } else {
      ASSERT_TRUE(svc_->redis().Command({"DEL", "demo:seeded_at"}).ok());
    }
    // Cuts off the seeding's own log lines, so the search below sees only what AutoPurgeOnce
    // writes.
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    EXPECT_EQ(demo.AutoPurgeOnce(now), c.want);
    // Rows must be gone exactly when a purge was expected: dropping a bad marker leaves the demo
    // rows in place.
    EXPECT_EQ(DemoRows() == 0, c.purged);
    EXPECT_EQ(Get("demo:seeded_at").has_value(), c.marker_left);
    EXPECT_EQ(Log().find("demo: auto-purge firing (seeded >24h ago)") != std::string::npos, c.purged)
        << Log();
  }
}

TEST_F(DemoDataTest, AFailedAutoPurgeKeepsTheMarkerForTheNextWakeUp) {
  Service demo(svc_->game_db(), svc_->redis());
  ASSERT_TRUE(demo.Seed().ok());
  // Passing a time 25 hours ahead makes the fresh marker due without waiting or rewriting it.
  const absl::Time later = absl::Now() + absl::Hours(25);
  {
    TableGone gone(svc_->game_db(), "devices");
    EXPECT_EQ(demo.AutoPurgeOnce(later), AutoPurgeOutcome::kFailed);
  }
  EXPECT_NE(Log().find("demo: auto-purge failed\t{\"error\":"), std::string::npos) << Log();
  EXPECT_TRUE(Get("demo:seeded_at").has_value());
  // The same call succeeds once the table is back, because the failed run left the marker in
  // place.
  EXPECT_EQ(demo.AutoPurgeOnce(later), AutoPurgeOutcome::kPurged);
  EXPECT_EQ(DemoRows(), 0);
}

TEST_F(DemoDataTest, TheAutoPurgeTaskFiresOnItsBeatAndStops) {
  {
    Service demo(svc_->game_db(), svc_->redis(), {.auto_purge_interval = 100ms});
    ASSERT_TRUE(demo.Seed().ok());
    ASSERT_TRUE(
        svc_->redis()
            .Command({"SET", "demo:seeded_at", std::to_string(absl::ToUnixSeconds(absl::Now()) - 90000)})
            .ok());
    demo.StartAutoPurge();
    demo.StartAutoPurge();  // a second start changes nothing
    // Polls for at most about 10 seconds (200 times 50 ms) and ends as soon as the marker is gone.
    for (int i = 0; i < 200 && Get("demo:seeded_at").has_value(); ++i) std::this_thread::sleep_for(50ms);
    demo.Stop();
    // A repeated Stop must be harmless too.
    demo.Stop();
  }
  EXPECT_FALSE(Get("demo:seeded_at").has_value());
  EXPECT_EQ(DemoRows(), 0);

  // A task in its long wait stops at once (a hang here would block the test, not slow it).
  Service idle(svc_->game_db(), svc_->redis());
  idle.StartAutoPurge();
  // This service has the default interval, so Stop has to interrupt the wait and cannot rely on
  // the next beat.
  idle.Stop();
}

TEST_F(DemoDataTest, ASecondRunWaitsForTheLockAndFailsPastTheBound) {
  // Another instance's run: the same named lock on a connection of its own.
  const std::string name = database::LockName(kLockPurpose, svc_->game_db().database());
  // An optional, so that the lock can be released in mid-test by reset(), from another thread.
  std::optional<database::NamedLock> other;
  {
    // A wait of 0 s fails at once if a leftover holder exists, which would make the rest of the
    // test meaningless.
    Result<database::NamedLock> taken = svc_->game_db().Lock(name, 0s);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    other.emplace(std::move(*taken));
  }
  // Each attempt below waits up to one second for the lock, then reports kErrBusy without touching
  // a table.
  Service demo(svc_->game_db(), svc_->redis(), {.lock_wait = 1s});
  Result<SeedResult> seeded = demo.Seed();
  ASSERT_FALSE(seeded.ok());
  EXPECT_TRUE(seeded.error().Is(kErrBusy));
  Status purged = demo.Purge();
  ASSERT_FALSE(purged.ok());
  EXPECT_TRUE(purged.error().Is(kErrBusy));
  // A marker of 1 lies one second after the Unix epoch and is long due, so only the lock can hold
  // this purge back. The marker must survive for a later try.
  ASSERT_TRUE(svc_->redis().Command({"SET", "demo:seeded_at", "1"}).ok());
  EXPECT_EQ(demo.AutoPurgeOnce(absl::Now()), AutoPurgeOutcome::kBusy);
  EXPECT_EQ(Get("demo:seeded_at"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_NE(Log().find("demo: another seeding or purge is still running"), std::string::npos);
  {
    // IS_USED_LOCK gives the holder's connection id, or NULL if the lock is free. The runs that
    // timed out must not have released it.
    Result<std::vector<database::Row>> held = svc_->game_db().Query("SELECT IS_USED_LOCK(?) IS NOT NULL", {name});
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->at(0).Int64(0), 1) << "another holder's lock is never released";
  }

  // The handler's answers past the bound.
  Handler handler(demo);
  // Calls the handler directly with an empty request, so routing and login play no part. The
  // service still finds the lock taken, and busy gives the same body as other failures.
  http::Context seed_ctx{http::Request{}};
  handler.Seed(seed_ctx);
  EXPECT_EQ(seed_ctx.response().status(), 500u);
  EXPECT_EQ(seed_ctx.response().body(), kSeedFailed);
  http::Context purge_ctx{http::Request{}};
  handler.Purge(purge_ctx);
  EXPECT_EQ(purge_ctx.response().status(), 500u);
  EXPECT_EQ(purge_ctx.response().body(), kPurgeFailed);

  // Within the bound the second run waits, then runs, and leaves no lock behind.
  Service patient(svc_->game_db(), svc_->redis(), {.lock_wait = 30s});
  // Releases the lock after 300 ms, while Seed() below is waiting with a bound of 30 s. The test's
  // own thread leaves the optional alone until the join.
  std::thread release([&other] {
    std::this_thread::sleep_for(300ms);
    other.reset();
  });
  Result<SeedResult> waited = patient.Seed();
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  // IS_FREE_LOCK answers 1 when nobody holds the lock, so the waiting run gave it back when it
  // finished.
  Result<std::vector<database::Row>> free = svc_->game_db().Query("SELECT IS_FREE_LOCK(?)", {name});
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free->at(0).Int64(0), 1);
}

TEST_F(DemoDataTest, WithoutRedisSeedingAndPurgeStillRun) {
  Result<std::unique_ptr<database::Redis>> down = database::Redis::Open(testing::RedisTestConfig(0));
  ASSERT_TRUE(down.ok());
  (*down)->Close();
  // The client was opened and then closed, so its commands fail at once, as with an unreachable
  // Redis but without any time-out.
  Service demo(svc_->game_db(), **down);
  Result<SeedResult> seeded = demo.Seed();
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  EXPECT_EQ(seeded->devices, 42);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  // The failure to fill the presence set is logged and does not fail the seeding; the tables are
  // what counts for success.
  EXPECT_NE(Log().find("demo: seed online zset failed\t{\"error\":"), std::string::npos) << Log();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_stats"), 29);
  ASSERT_TRUE(demo.Purge().ok());
  EXPECT_EQ(DemoRows(), 0);
  // With the client closed no marker can be read, and the outcome is kNoMarker, not a failure.
  EXPECT_EQ(demo.AutoPurgeOnce(absl::Now()), AutoPurgeOutcome::kNoMarker);
}

// Four instances seed at once while Redis is down: the lock lives in the game database, so the
// runs still take turns, and the marker that Redis refused reaches it once it answers again.
TEST_F(DemoDataTest, WithRedisDownConcurrentSeedingsStoreOneCopyAndLaterTheMarker) {
  const config::RedisConfig real = testing::RedisTestConfig(0);
  // Takes the port from the text after the last colon of the configured address. The proxy
  // forwards to that port and gives the client an address that can be cut off.
  testing::TcpProxy proxy(static_cast<std::uint16_t>(std::stoi(real.addr.substr(real.addr.rfind(':') + 1))));
  config::RedisConfig via = real;
  via.addr = proxy.addr();
  Result<std::unique_ptr<database::Redis>> redis =
      database::Redis::Open(via, {.breaker = {.failures_to_open = 3, .open_for = 100ms}});
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  // Comes after Open, which needs a working connection to succeed.
  proxy.Refuse();

  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Service>> instances;
  // Separate Service objects stand for separate instances: they share the database and the Redis
  // client, but not their own state.
  for (int i = 0; i < kInstances; ++i) instances.push_back(std::make_unique<Service>(svc_->game_db(), **redis));
  // Each thread fills its own slot, so no lock is needed; the optional leaves a slot empty until
  // its seeding has finished.
  std::vector<std::optional<Result<SeedResult>>> results(kInstances);
  const absl::Time before = absl::Now();
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] { results[i].emplace(instances[i]->Seed()); });
    }
  }
  const absl::Time after = absl::Now();
  for (const auto& r : results) ASSERT_TRUE(r->ok()) << r->error().message();
  // The table holds the events of one run, not of four, since each run replaces what the one
  // before it stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), (*results[0])->events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT session_id, received_at FROM events GROUP BY session_id, "
                  "received_at HAVING COUNT(*) > 1) AS twice"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 42);
  // This reads through the service's own client, which does not pass the proxy, so an empty answer
  // means that the marker was not stored.
  EXPECT_FALSE(Get("demo:seeded_at").has_value());

  // Redis is back: the next wake-up of any instance stores the latest refused marker.
  proxy.Thaw();
  std::this_thread::sleep_for(150ms);  // past the breaker's open period
  // The stored marker is fresh, so the wake-up that delivers it must not purge. The value checked
  // below is the time of the seeding, not of this delivery.
  for (auto& instance : instances) EXPECT_EQ(instance->AutoPurgeOnce(absl::Now()), AutoPurgeOutcome::kNotDue);
  const std::optional<std::string> marker = Get("demo:seeded_at");
  ASSERT_TRUE(marker.has_value());
  const std::int64_t seeded = std::stoll(*marker);
  EXPECT_GE(seeded, absl::ToUnixSeconds(before));
  EXPECT_LE(seeded, absl::ToUnixSeconds(after));
  // 25 hours on, the late marker is due like an ordinary one.
  EXPECT_EQ(instances[0]->AutoPurgeOnce(absl::Now() + absl::Hours(25)), AutoPurgeOutcome::kPurged);
  EXPECT_EQ(DemoRows(), 0);
  EXPECT_FALSE(Get("demo:seeded_at").has_value());
}

TEST_F(DemoDataTest, ConcurrentSeedingsLeaveNoDuplicateEvent) {
  constexpr int kSeedings = 3;
  std::vector<HttpResponse> answers(kSeedings);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSeedings; ++i) {
    threads.emplace_back([&answers, i] {
      // Each thread has a client of its own. The seedings take turns on the lock, so the last
      // request waits for the others, and the long time-out allows for that.
      HttpClient client("127.0.0.1", svc_->port(), {.timeout = 120s});
      answers[i] =
          client.Request("POST", "/admin/api/demo-data", {}, {{"Authorization", "Bearer " + super_}});
    });
  }
  for (std::thread& t : threads) t.join();
  // Checked after the joins, in the test's own thread, because an ASSERT inside a thread would
  // leave only its lambda.
  for (const HttpResponse& a : answers) ASSERT_EQ(a.status, 200u) << a.body;
  const std::int64_t events = DataOf(answers[0]).at("events").to_number<std::int64_t>();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  // Lists each session and time that occurs more than once; overlapping runs would store such
  // pairs twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT session_id, received_at FROM events GROUP BY session_id, "
                  "received_at HAVING COUNT(*) > 1) AS twice"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 6);
}

}  // namespace
}  // namespace vardelle::demo
