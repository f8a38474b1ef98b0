// The overview (scopes, cache, online count), the versions list and the cache invalidation,
// through HTTP against MariaDB and Redis.
#include <map>

#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

using Pairs = std::map<std::string, std::string>;

// The helpers look at both ends of the overview: PlantDay fills the tables and the online set with
// figures known in advance, while TodayKey, Hash and TTL read the cached entry directly from
// Redis. Tests can thereby tell a computed answer from a cached one.
class OverviewTest : public DashboardTest {
 protected:
  // Scope and version are joined by a colon, with "all" for no version: TodayKey("player:all") is
  // the entry of a request without parameters.
  static std::string TodayKey(std::string_view scope_and_version) {
    return "admin:stats:daily:v4:" + DayText(0) + ":" + std::string(scope_and_version);
  }

  // HGETALL on a missing key gives no pairs, so an empty map means "not cached". A failed command
  // throws instead, so that it can't pass for a missing entry.
  static Pairs Hash(const std::string& key) {
    Result<database::Reply> r = S().redis().Command({"HGETALL", key});
    if (!r.ok()) throw std::runtime_error(r.error().message());
    auto pairs = r->AsPairs();
    return Pairs(pairs->begin(), pairs->end());
  }

  // Redis answers -1 for a key without expiry and -2 for a missing key.
  static std::int64_t TTL(const std::string& key) {
    return S().redis().Command({"TTL", key})->AsInt().value();
  }

  // Throws on failure, so a test doesn't go on with half its data. The views may refer to
  // temporaries such as std::to_string(...), which live until the calling statement ends.
  static void Redis(std::initializer_list<std::string_view> argv) {
    Result<database::Reply> r = S().redis().Command(argv);
    if (!r.ok()) throw std::runtime_error(r.error().message());
  }

  static std::vector<std::string> TopEvents(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& e : a["top_events"].as_array()) {
      out.push_back(Str(e.at("name")) + "=" + std::to_string(Int(e.at("count"))));
    }
    return out;
  }

  // Two players and two development clients, events of today and yesterday, daily activity
  // including a device without a devices row, and two recent heartbeats and an old one.
  static void PlantDay() {
    // Read once, so that the battle events and the heartbeats below share one moment.
    const absl::Time now = timex::Now();
    // With the fixture's default version and platform, the player scope holds p1 and p2, and only
    // p1 is new today. The editors add two devices, of which e1 is new.
    S().PlantDevices({
        {.device_id = "p1", .first_seen = DayStart(0, absl::Minutes(1))},
        {.device_id = "p2", .first_seen = DayStart(3), .platform = "Android", .app_version = "1.1.0"},
        {.device_id = "e1", .first_seen = DayStart(0, absl::Minutes(2)), .platform = "WindowsEditor"},
        {.device_id = "e2", .first_seen = DayStart(5), .platform = "UnityEditor"},
    });
    std::vector<EventRow> events;
    for (int i = 0; i < 3; ++i) events.push_back({.device_id = "p1", .name = "login", .at = DayStart(0, absl::Minutes(5))});
    for (int i = 0; i < 2; ++i) events.push_back({.device_id = "p1", .name = "battle_start", .at = now});
    // Exactly at midnight, which must still count as today.
    for (int i = 0; i < 4; ++i) {
      events.push_back({.device_id = "e1", .name = "login", .at = DayStart(0), .platform = "WindowsEditor"});
    }
    // One millisecond before midnight, so these five belong to yesterday. Were the boundary off,
    // login would show 8 instead of 3.
    for (int i = 0; i < 5; ++i) {
      events.push_back({.device_id = "p2", .name = "login", .at = DayStart(0) - absl::Milliseconds(1)});
    }
    S().PlantEvents(events);
    // Today's rows give 1 active player, p1, and 2 with editors; ghost has no devices row to
    // match, and p2 was active yesterday.
    S().PlantActive({{"p1", DayText(0)}, {"e1", DayText(0)}, {"ghost", DayText(0)}, {"p2", DayText(1)}});
    const std::int64_t unix = absl::ToUnixSeconds(now);
    // Ages of 100 and 110 seconds lie within the 120 second limit with ten seconds to spare for a
    // slow test; 130 is outside from the start. The online count is therefore 2.
    Redis({"ZADD", "online:devices", std::to_string(unix - 100), "a", std::to_string(unix - 110), "b",
           std::to_string(unix - 130), "c"});
  }
};

TEST_F(OverviewTest, CountsTodayPerScopeAndVersion) {
  PlantDay();
  struct Case {
    std::string query;
    std::int64_t total, new_today, active, events;
    std::vector<std::string> top;
  };
  const Case cases[] = {
      {"", 2, 1, 1, 5, {"login=3", "battle_start=2"}},
      {"?source=player", 2, 1, 1, 5, {"login=3", "battle_start=2"}},
      {"?source=ALL", 2, 1, 1, 5, {"login=3", "battle_start=2"}},
      // Editor clients included; the ghost's daily_active row still needs a devices row.
      {"?source=all", 4, 2, 2, 9, {"login=7", "battle_start=2"}},
      {"?version=1.0.0", 1, 1, 1, 5, {"login=3", "battle_start=2"}},
      {"?version=1.1.0", 1, 0, 0, 0, {}},
      {"?source=all&version=1.0.0", 3, 2, 2, 9, {"login=7", "battle_start=2"}},
  };
  for (const Case& c : cases) {
    // Several queries share a cache entry, for example no source and source=player. Without the
    // reset the later ones would be answered from the hash and their counting would go untested.
    // It also clears the heartbeats, hence the new planting.
    S().Reset();
    PlantDay();
    const Answer a = S().Get("/admin/api/dashboard/overview" + c.query);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.message, "success");
    EXPECT_EQ(Int(a["cache_ttl"]), 60) << c.query;
    EXPECT_EQ(Int(a["total_devices"]), c.total) << c.query;
    EXPECT_EQ(Int(a["new_today"]), c.new_today) << c.query;
    EXPECT_EQ(Int(a["active_today"]), c.active) << c.query;
    EXPECT_EQ(Int(a["events_today"]), c.events) << c.query;
    EXPECT_EQ(Int(a["online_now"]), 2) << c.query;
    EXPECT_EQ(TopEvents(a), c.top) << c.query;
  }
}

TEST_F(OverviewTest, OnlineCountsHeartbeatsOfTheLast120SecondsInclusive) {
  // The edge is exact to the second: retry when the clock ticks during the exchange.
  for (int attempt = 0; attempt < 5; ++attempt) {
    S().Reset();
    // The server reads its own clock after this. If the second is still the same once the answer
    // is back, the server saw that second too and the age of "edge" was exactly 120.
    const std::int64_t unix = absl::ToUnixSeconds(timex::Now());
    // 120 seconds old counts and 121 doesn't. A heartbeat five seconds in the future counts as
    // well, hence 2.
    Redis({"ZADD", "online:devices", std::to_string(unix - 120), "edge", std::to_string(unix - 121), "gone",
           std::to_string(unix + 5), "ahead"});
    // No device has version 9, so the count also shows that scope and version don't filter who is
    // online.
    const Answer a = S().Get("/admin/api/dashboard/overview?source=all&version=9");
    if (absl::ToUnixSeconds(timex::Now()) != unix) continue;
    EXPECT_EQ(Int(a["online_now"]), 2);
    return;
  }
  GTEST_SKIP() << "the clock ticked during every attempt";
}

TEST_F(OverviewTest, AnswerKeysComeInTheirOrder) {
  const Answer a = S().Get("/admin/api/dashboard/overview");
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order, so this walk sees the keys as they stood in the body.
  for (const auto& kv : a.data->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_ttl", "total_devices", "new_today", "online_now",
                                            "active_today", "events_today", "top_events"}));
}

TEST_F(OverviewTest, AMissWritesTheFiveFiguresForSixtySeconds) {
  PlantDay();
  ASSERT_EQ(S().Get("/admin/api/dashboard/overview?source=all&version=1.0.0").status, 200u);
  const std::string key = TodayKey("all:1.0.0");
  const Pairs h = Hash(key);
  // online_now and cache_ttl are not stored: the first is counted for each answer, as the next
  // test shows.
  EXPECT_EQ(h, (Pairs{{"total_devices", "3"},
                      {"new_today", "2"},
                      {"active_today", "2"},
                      {"events_today", "9"},
                      {"top_events", R"([{"name":"login","count":7},{"name":"battle_start","count":2}])"}}));
  // A range, because a second may pass between the write and this read.
  const std::int64_t ttl = TTL(key);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  // A request fills the entry of its own scope and version and no other.
  EXPECT_TRUE(Hash(TodayKey("player:all")).empty());
}

TEST_F(OverviewTest, AHitIsServedFromTheHashWithALiveOnlineCount) {
  PlantDay();  // the database disagrees with the cached figures
  // Figures that PlantDay can't produce, so each one found in the answer must come from the hash.
  // A leading plus is accepted, and a list item without a count reads as 0.
  Redis({"HSET", TodayKey("player:all"), "total_devices", "70", "new_today", "-3", "active_today", "+4",
         "events_today", "12", "top_events", R"([{"name":"a","count":3},{"name":"b"}])"});
  const Answer a = S().Get("/admin/api/dashboard/overview");
  EXPECT_EQ(Int(a["total_devices"]), 70);
  EXPECT_EQ(Int(a["new_today"]), -3);
  EXPECT_EQ(Int(a["active_today"]), 4);
  EXPECT_EQ(Int(a["events_today"]), 12);
  EXPECT_EQ(TopEvents(a), (std::vector<std::string>{"a=3", "b=0"}));
  // Live from PlantDay's heartbeats, even though the other figures were cached.
  EXPECT_EQ(Int(a["online_now"]), 2);
  EXPECT_EQ(Int(a["cache_ttl"]), 60);
  // The hash is not rewritten, so it keeps having no lifetime of its own here.
  EXPECT_EQ(TTL(TodayKey("player:all")), -1);
}

// A number must fill the whole text: trailing letters and a leading space give 0, as does one more
// than the largest 64-bit value. One item of the wrong type empties the whole list. The tables are
// empty here, so the 5 of the last case can only come from the hash, which proves that the entry
// was used.
TEST_F(OverviewTest, UnreadableCachedValuesGiveZeroOrAnEmptyList) {
  struct Case {
    const char* events_today;
    const char* top_events;
    std::int64_t want_events;
  };
  const Case cases[] = {
      {"abc", "[]", 0},
      {"12abc", "not json", 0},
      {"9223372036854775808", R"({"name":"a"})", 0},  // overflow; an object, not a list
      {" 5", R"([{"name":1,"count":2}])", 0},
      {"5", R"([{"name":"a","count":"2"}])", 5},
  };
  for (const Case& c : cases) {
    S().Reset();
    Redis({"HSET", TodayKey("player:all"), "events_today", c.events_today, "top_events", c.top_events});
    const Answer a = S().Get("/admin/api/dashboard/overview");
    EXPECT_EQ(Int(a["events_today"]), c.want_events) << c.events_today;
    EXPECT_EQ(Int(a["total_devices"]), 0) << "a missing field";
    EXPECT_TRUE(a["top_events"].as_array().empty()) << c.top_events;
  }
}

TEST_F(OverviewTest, VersionAllSharesTheUnfilteredEntry) {
  // 42 and 43 mark which entry answered. The last request shows an unknown source landing on the
  // player entry.
  Redis({"HSET", TodayKey("player:all"), "total_devices", "42"});
  Redis({"HSET", TodayKey("all:all"), "total_devices", "43"});
  EXPECT_EQ(Int(S().Get("/admin/api/dashboard/overview?version=all")["total_devices"]), 42);
  EXPECT_EQ(Int(S().Get("/admin/api/dashboard/overview?source=all&version=all")["total_devices"]), 43);
  EXPECT_EQ(Int(S().Get("/admin/api/dashboard/overview?source=xyz")["total_devices"]), 42);
}

TEST_F(OverviewTest, EmptyTablesGiveZerosAndAnEmptyList) {
  Redis({"ZADD", "online:devices", std::to_string(absl::ToUnixSeconds(timex::Now())), "d"});
  const Answer a = S().Get("/admin/api/dashboard/overview");
  ASSERT_EQ(a.status, 200u);
  for (const char* key : {"total_devices", "new_today", "active_today", "events_today"}) {
    EXPECT_EQ(Int(a[key]), 0) << key;
  }
  EXPECT_NE(a.body.find(R"("top_events":[])"), std::string::npos) << a.body;
  EXPECT_EQ(Int(a["online_now"]), 1);
  // The empty list is cached as "[]", so a later hit can be parsed like any other.
  EXPECT_EQ(Hash(TodayKey("player:all")).at("top_events"), "[]");
}

TEST_F(OverviewTest, WithoutRedisTheFiguresAreComputedAndNobodyIsOnline) {
  PlantDay();
  auto redis = database::Redis::Open(::vardelle::testing::RedisTestConfig());
  ASSERT_TRUE(redis.ok());
  (*redis)->Close();
  Service service(S().db(), **redis);
  // The second round has to compute again, as the first had nowhere to store its result.
  // PlantDay's heartbeats can't be read either, so online is 0.
  for (int i = 0; i < 2; ++i) {
    Result<OverviewData> o = service.GetOverview(Scope{});
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->events_today, 5);
    EXPECT_EQ(o->online_now, 0);
  }
}

TEST_F(OverviewTest, AFailedCountIs500AndCachesNothing) {
  PlantDay();
  // The second round relies on the first leaving no entry: a cached result would be served and
  // hide the missing events table.
  for (const char* table : {"devices", "events"}) {
    S().Exec(std::string("RENAME TABLE ") + table + " TO moved_away");
    const Answer a = S().Get("/admin/api/dashboard/overview");
    S().Exec(std::string("RENAME TABLE moved_away TO ") + table);
    EXPECT_EQ(a.status, 500u) << table;
    EXPECT_EQ(a.code, 500001) << table;
    EXPECT_EQ(a.message, "get overview failed") << table;
    EXPECT_FALSE(a.data.has_value()) << table;
    EXPECT_TRUE(Hash(TodayKey("player:all")).empty()) << table;
  }
}

// Unlike devices and events, the activity count may fail without failing the answer; it reads 0
// and the other figures stay right.
TEST_F(OverviewTest, AFailedActiveCountGivesZero) {
  PlantDay();
  S().Exec("RENAME TABLE daily_active TO moved_away");
  const Answer a = S().Get("/admin/api/dashboard/overview");
  S().Exec("RENAME TABLE moved_away TO daily_active");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Int(a["active_today"]), 0);
  EXPECT_EQ(Int(a["events_today"]), 5);
}

TEST_F(OverviewTest, InvalidationDropsTheTwoUnfilteredEntriesOfTheDay) {
  // Two entries to drop and two near misses: the same day with a version, and the day before.
  // Entries with a version are left to run out by themselves.
  for (const char* key : {"admin:stats:daily:v4:2024-03-02:player:all", "admin:stats:daily:v4:2024-03-02:all:all",
                          "admin:stats:daily:v4:2024-03-02:player:1.0.0", "admin:stats:daily:v4:2024-03-01:all:all"}) {
    Redis({"HSET", key, "total_devices", "1"});
  }
  InvalidateOverviewCache(S().redis(), "2024-03-02");
  auto exists = [](const char* key) { return S().redis().Command({"EXISTS", key})->AsInt().value() == 1; };
  EXPECT_FALSE(exists("admin:stats:daily:v4:2024-03-02:player:all"));
  EXPECT_FALSE(exists("admin:stats:daily:v4:2024-03-02:all:all"));
  EXPECT_TRUE(exists("admin:stats:daily:v4:2024-03-02:player:1.0.0"));
  EXPECT_TRUE(exists("admin:stats:daily:v4:2024-03-01:all:all"));
}

TEST_F(OverviewTest, VersionsAreDistinctNonEmptyAndInDescendingTextOrder) {
  // Asked before planting too: the second request right after shows the new rows, so the list
  // isn't held back by a cached first answer.
  EXPECT_EQ(S().Get("/admin/api/dashboard/versions").body, R"({"code":0,"message":"success","data":[]})");
  S().PlantEvents({
      {.device_id = "a", .name = "x", .at = DayStart(40), .app_version = "1.9.0"},
      {.device_id = "a", .name = "x", .at = DayStart(0), .app_version = "1.10.0"},
      {.device_id = "b", .name = "x", .at = DayStart(0), .platform = "WindowsEditor", .app_version = "2.0.0"},
      {.device_id = "b", .name = "x", .at = DayStart(0), .app_version = "1.9.0"},
      {.device_id = "c", .name = "x", .at = DayStart(0), .app_version = ""},
  });
  const Answer a = S().Get("/admin/api/dashboard/versions");
  std::vector<std::string> versions;
  for (const auto& v : a.data->as_array()) versions.push_back(Str(v));
  // Text order puts 1.9.0 above 1.10.0, because '9' is greater than '1'. 2.0.0 was seen only on an
  // editor and is still listed; 1.9.0 occurs twice but appears once, and the empty version is left
  // out.
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.9.0", "1.10.0"}));
}

TEST_F(OverviewTest, AFailedVersionsQueryIs500) {
  S().Exec("RENAME TABLE events TO moved_away");
  const Answer a = S().Get("/admin/api/dashboard/versions");
  S().Exec("RENAME TABLE moved_away TO events");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"code":500001,"message":"get versions failed"})");
}

// Holds `LOCK TABLES <table> WRITE` on a connection of its own, so that statements on the table
// from other connections wait until Release.
class TableLock {
 public:
  // A table lock belongs to its connection, so the transaction is there to hold one connection
  // from LOCK to UNLOCK.
  TableLock(database::MySQL& db, const std::string& table) : tx_(Begin(db)) {
    Result<database::ExecResult> r = tx_.Exec("LOCK TABLES " + table + " WRITE");
    if (!r.ok()) throw std::runtime_error(r.error().message());
  }
  ~TableLock() { Release(); }
  // Runs `sql` under the lock, then lets the waiting statements go on.
  void Release(const std::string& sql = "") {
    // A second call does nothing, so the destructor can follow an explicit Release.
    if (released_) return;
    released_ = true;
    // A failure is recorded without leaving the function: the unlock must still run, or the
    // waiting callers would hang.
    if (!sql.empty() && !tx_.Exec(sql).ok()) ADD_FAILURE() << sql;
    (void)tx_.Exec("UNLOCK TABLES");
    (void)tx_.Rollback();
  }

 private:
  static database::Tx Begin(database::MySQL& db) {
    Result<database::Tx> tx = db.Begin();
    if (!tx.ok()) throw std::runtime_error(tx.error().message());
    return std::move(*tx);
  }
  database::Tx tx_;
  bool released_ = false;
};

// Concurrent misses of the cache: each case starts `callers` overviews at once while the first
// statement of any computation waits for a table lock, observes how many computations reached
// the database, then lets them finish.
TEST_F(OverviewTest, ConcurrentMissesShareOneComputationPerKeyAndFewAtATime) {
  PlantDay();
  struct Case {
    const char* what;
    std::vector<std::string> versions;  // one caller per element
    std::int64_t computing;             // computations that reach the database
    bool fail;                          // the devices table vanishes under the lock
  };
  const Case cases[] = {
      {"eight misses of one version", std::vector<std::string>(8, "1.0.0"), 1, false},
      {"a failure is every waiter's answer", std::vector<std::string>(5, "9.9.8"), 1, true},
      {"six versions", {"1.1.0", "v2", "v3", "v4", "v5", "v6"}, static_cast<std::int64_t>(kMaxOverviewComputations),
       false},
  };
  // total_devices and events_today of the player scope per version, from PlantDay.
  const std::map<std::string, std::pair<std::int64_t, std::int64_t>> figures = {{"1.0.0", {1, 5}},
                                                                                 {"1.1.0", {1, 0}}};
  static_assert(kMaxOverviewComputations < 6 && kMaxOverviewQueued >= 6 - kMaxOverviewComputations);
  // Statements counting `devices` that wait for its lock right now (the device figures are
  // one statement over devices and their activity).
  const auto blocked = [] {
    return S().Count(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock' "
        "AND INFO LIKE ?",
        {std::string("SELECT % FROM devices%")});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service service(S().db(), S().redis());
    std::vector<std::optional<Result<OverviewData>>> results(c.versions.size());
    {
      // Declared first so that, however the block is left, the lock goes before the joins.
      std::vector<std::jthread> callers;
      TableLock lock(S().db(), "devices");
      for (std::size_t i = 0; i < c.versions.size(); ++i) {
        callers.emplace_back([&, i] { results[i].emplace(service.GetOverview(Scope{.version = c.versions[i]})); });
      }
      // Everyone is parked: in the database, behind a computation of its key, or for a slot;
      // or more computations than allowed reached the database.
      const std::size_t parked = c.versions.size() - static_cast<std::size_t>(c.computing);
      for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
           std::this_thread::sleep_for(20ms)) {
        const std::int64_t in_db = blocked();
        if (in_db > c.computing || (in_db == c.computing && service.OverviewWaiting() == parked)) break;
      }
      EXPECT_EQ(blocked(), c.computing);
      EXPECT_EQ(service.OverviewWaiting(), parked);
      lock.Release(c.fail ? "ALTER TABLE devices RENAME TO moved_away" : "");
    }
    if (c.fail) S().Exec("RENAME TABLE moved_away TO devices");
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i].has_value());
      const Result<OverviewData>& r = *results[i];
      if (c.fail) {
        EXPECT_FALSE(r.ok()) << "caller " << i;
        continue;
      }
      ASSERT_TRUE(r.ok()) << "caller " << i << ": " << r.error().message();
      const auto it = figures.find(c.versions[i]);
      const auto [devices, events] = it == figures.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
      EXPECT_EQ(r->total_devices, devices) << c.versions[i];
      EXPECT_EQ(r->events_today, events) << c.versions[i];
      EXPECT_EQ(Hash(TodayKey("player:" + c.versions[i])).at("events_today"), std::to_string(events));
    }
    if (c.fail) {
      EXPECT_TRUE(Hash(TodayKey("player:" + c.versions[0])).empty());
    }
  }
}

}  // namespace
}  // namespace vardelle::dashboard::testing
