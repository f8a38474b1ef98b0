// The quality report through HTTP: machine snapshots (latest per device, skipped when
// undecodable), class boundaries, top lists with ties, timings with their percentiles.
#include <algorithm>

#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

using Texts = std::vector<std::string>;

// Each test plants raw telemetry rows, asks for the report over HTTP and compares the lists of the
// answer with exact texts. Ev builds a row and Quality sends the request, while PerfRows, like
// Buckets from the fixture, flattens a JSON list into strings in the order the answer gives them.
// Most comparisons therefore check order as well as counts. Rows must be planted before the
// request that is meant to see them.
class QualityTest : public DashboardTest {
 protected:
  static Answer Quality(const std::string& query = "") { return S().Get("/admin/api/dashboard/quality" + query); }

  // Props go in as raw JSON text, so a test can leave out a key or give it the wrong type. All
  // rows get the same instant, two hours into today, unless a test changes it afterwards. The
  // default platform counts in the default source; an Editor platform shows up only with
  // source=all.
  static EventRow Ev(std::string name, std::string props, std::string device = "d", std::string version = "1.0.0",
                     std::string platform = "Windows") {
    return {.device_id = std::move(device), .name = std::move(name), .props = std::move(props),
            .at = DayStart(0, absl::Hours(2)), .platform = std::move(platform), .app_version = std::move(version)};
  }

  // One row becomes tag|count|avg|p50|p95, so a mismatch shows all figures of the row at once.
  static Texts PerfRows(const Answer& a, std::string_view list) {
    Texts out;
    for (const auto& item : a[list].as_array()) {
      const auto& o = item.as_object();
      out.push_back(Str(o.at("tag")) + "|" + std::to_string(Int(o.at("count"))) + "|" +
                    std::to_string(Int(o.at("avg_ms"))) + "|" + std::to_string(Int(o.at("p50_ms"))) + "|" +
                    std::to_string(Int(o.at("p95_ms"))));
    }
    return out;
  }
};

TEST_F(QualityTest, MachineProfileFromEachDevicesLatestSnapshot) {
  // Both snapshots of d1 carry the same time, so planting order decides: the second wins, and Old
  // and its lang 2 must not appear.
  S().PlantEvents({
      Ev("session_start", R"({"gpu":"Old","mem_mb":1024,"lang":2})", "d1"),
      Ev("session_start", R"({"gpu":"RTX","mem_mb":16384,"res":"1920x1080","quality":2,"lang":0,"mod_subscribed":0})", "d1"),
      Ev("session_start", R"({"gpu":"RTX","mem_mb":5120,"res":"1920x1080","quality":3,"lang":7,"mod_subscribed":21})", "d2"),
      // A text for a number: skipped whole, also for its gpu and lang.
      Ev("session_start", R"({"gpu":"GTX","mem_mb":"8GB","lang":1})", "d3"),
      Ev("session_start", R"({"gpu":"","mem_mb":0,"res":"","lang":null,"mod_subscribed":5})", "d4"),
      Ev("session_start", R"({"gpu":"Arc","mem_mb":33792,"res":"2560x1440","quality":2,"lang":2,"mod_subscribed":20})", "d5"),
      Ev("session_start", R"({"gpu":"Editor GPU","mem_mb":4096})", "e1", "1.0.0", "WindowsEditor"),
  });
  const Answer a = Quality();
  ASSERT_EQ(a.status, 200u) << a.body;
  // The empty gpu of d4 makes no bucket, and d3 is missing because its whole snapshot was dropped.
  EXPECT_EQ(Buckets(a["gpus"]), (Texts{"RTX=2", "Arc=1"}));
  // 16384 still belongs to 16GB, 5120 goes to 8GB and 33792 to 64GB+. The zero of d4 is left out
  // instead of landing in the lowest class.
  EXPECT_EQ(Buckets(a["mem_buckets"]), (Texts{"8GB=1", "16GB=1", "64GB+=1"}));
  EXPECT_EQ(Buckets(a["resolutions"]), (Texts{"1920x1080=2", "2560x1440=1"}));
  EXPECT_EQ(Buckets(a["quality"]), (Texts{"档位2=2", "档位3=1"}));
  // Equal counts in byte order of the labels.
  EXPECT_EQ(Buckets(a["langs"]), (Texts{"其他=1", "简体中文=1", "韩语=1"}));
  // The values 0, 5, 20 and 21 sit on the class edges. The 5 comes from d4, whose snapshot still
  // counts here although its other fields are empty.
  EXPECT_EQ(Buckets(a["mod_buckets"]), (Texts{"未订阅=1", "1~5个=1", "6~20个=1", "20个+=1"}));

  const Answer all = Quality("?source=all");
  EXPECT_EQ(Buckets(all["gpus"]), (Texts{"RTX=2", "Arc=1", "Editor GPU=1"}));
  EXPECT_EQ(Buckets(all["mem_buckets"]), (Texts{"≤4GB=1", "8GB=1", "16GB=1", "64GB+=1"}));
}

TEST_F(QualityTest, ElevenAdaptersListTheTenFirstByName) {
  std::vector<EventRow> rows;
  // Planted from k down to a, so a list in planting order would fail. All counts are 1, which
  // leaves the name to decide that Gk is cut.
  for (char c = 'k'; c >= 'a'; --c) rows.push_back(Ev("session_start", std::string(R"({"gpu":"G)") + c + R"("})", std::string("d") + c));
  S().PlantEvents(rows);
  const Texts gpus = Buckets(Quality()["gpus"]);
  ASSERT_EQ(gpus.size(), 10u);
  EXPECT_EQ(gpus.front(), "Ga=1");
  EXPECT_EQ(gpus.back(), "Gj=1");
}

TEST_F(QualityTest, SessionLengthsExitScenesAndCrashRates) {
  std::vector<EventRow> rows;
  // Values on both sides of the class limits: 299 is still under 5 minutes, 300 opens the next
  // class, and -1 falls into the lowest.
  for (int sec : {-1, 0, 299, 300, 899, 900, 1800, 3599, 3600, 7199, 7200}) {
    rows.push_back(Ev("session_end", R"({"duration_sec":)" + std::to_string(sec) + "}"));
  }
  rows.push_back(Ev("session_end", R"({"scene":"town"})"));  // no length: not a session length
  for (int i = 0; i < 2; ++i) rows.push_back(Ev("session_end", R"({"scene":"town"})"));
  for (int i = 0; i < 2; ++i) rows.push_back(Ev("session_end", R"({"scene":"battle"})"));
  rows.push_back(Ev("session_end", R"({"scene":"menu"})"));
  for (int i = 0; i < 3; ++i) rows.push_back(Ev("session_start", "{}", "d", "1.0.0"));
  rows.push_back(Ev("session_start", "{}", "d", "1.10.0"));
  // An Editor session, which must not raise the 1.0.0 count above 3.
  rows.push_back(Ev("session_start", "{}", "e", "1.0.0", "MacEditor"));
  for (int i = 0; i < 2; ++i) rows.push_back(Ev("abnormal_exit", "{}", "d", "1.0.0"));
  // A version with a crash but no session start still gets a row, with 0 sessions.
  rows.push_back(Ev("abnormal_exit", "{}", "d", "1.9.0"));
  S().PlantEvents(rows);

  const Answer a = Quality();
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Buckets(a["session_dur"]),
            (Texts{"<5分钟=3", "5~15分钟=2", "15~30分钟=1", "30~60分钟=2", "1~2小时=2", "2小时+=1"}));
  // These rows all come from device d, so town=3 counts events, not distinct devices. The ends
  // without a scene add no entry.
  EXPECT_EQ(Buckets(a["exit_scenes"]), (Texts{"town=3", "battle=2", "menu=1"}));
  Texts crashes;
  for (const auto& r : a["crash_rates"].as_array()) {
    crashes.push_back(Str(r.at("version")) + "|" + std::to_string(Int(r.at("sessions"))) + "|" +
                      std::to_string(Int(r.at("abnormal"))));
  }
  // Versions stand in descending text order, so 1.9.0 comes before 1.10.0.
  EXPECT_EQ(crashes, (Texts{"1.9.0|0|1", "1.10.0|1|0", "1.0.0|3|2"}));
}

TEST_F(QualityTest, LoadAndSaveTimingsWithPercentiles) {
  S().PlantEvents({
      Ev("load_perf", R"({"tag":"boot","total_ms":10})"),
      Ev("load_perf", R"({"tag":"boot","total_ms":40})"),
      Ev("load_perf", R"({"tag":"boot","total_ms":30})"),
      Ev("load_perf", R"({"tag":"boot","total_ms":20})"),
      Ev("load_perf", R"({"tag":"area"})"),  // a missing time counts as 0
      Ev("load_perf", R"({"tag":"area","total_ms":100})"),
      Ev("load_perf", R"({"tag":"Zed","total_ms":5})"),
      Ev("load_perf", R"({"total_ms":5})"),
      Ev("save_load", R"({"new_game":true,"elapsed_ms":100})"),
      Ev("save_load", R"({"new_game":true,"elapsed_ms":300})"),
      Ev("save_load", R"({"new_game":false,"elapsed_ms":50})"),
      Ev("save_load", R"({"elapsed_ms":70})"),
      Ev("save_load", R"({"new_game":true})"),
  });
  const Answer a = Quality();
  ASSERT_EQ(a.status, 200u) << a.body;
  // A percentile is the sorted value at index count times p, rounded down. For boot, 10, 20, 30,
  // 40 give index 2 for p50 (30) and index 3 for p95 (40). For area, 0 and 100 average 50. The row
  // without a tag is dropped, and capital Z sorts before small letters.
  EXPECT_EQ(PerfRows(a, "load_perf"), (Texts{"Zed|1|5|5|5", "area|2|50|100|100", "boot|4|25|30|40"}));
  // Unlike total_ms, a missing elapsed_ms drops the row, so the new-game count is 2 and not 3. A
  // missing new_game counts as a loaded save: 50 and 70 average 60.
  EXPECT_EQ(PerfRows(a, "save_load"), (Texts{"新开档|2|200|300|300", "读档|2|60|70|70"}));
}

TEST_F(QualityTest, OnlyLoadedSavesGiveOneSaveLoadRow) {
  S().PlantEvents({Ev("save_load", R"({"new_game":false,"elapsed_ms":8})")});
  EXPECT_EQ(PerfRows(Quality(), "save_load"), (Texts{"读档|1|8|8|8"}));
}

TEST_F(QualityTest, NoEventsGiveEmptyListsAndTheWindowDefaultsToThirtyDays) {
  EventRow old = Ev("session_end", R"({"scene":"old"})");
  // The first instant of the day 30 days back is just outside a 30-day window, which covers today
  // and the 29 days before it.
  old.at = DayStart(30);
  EventRow recent = Ev("session_end", R"({"scene":"recent"})");
  recent.at = DayStart(29);
  S().PlantEvents({old});
  EXPECT_EQ(Quality().body,
            R"({"code":0,"message":"success","data":{"gpus":[],"mem_buckets":[],"resolutions":[],"quality":[],)"
            R"("langs":[],"mod_buckets":[],"session_dur":[],"exit_scenes":[],"crash_rates":[],"load_perf":[],)"
            R"("save_load":[]}})");
  S().PlantEvents({recent});
  struct Case {
    std::string query;
    Texts scenes;
  };
  // Both 91 and x fall back to 30 days; a 91-day window would also list old. One day holds neither
  // event, and 31 reaches both.
  const Case cases[] = {{"", {"recent=1"}},         {"?days=91", {"recent=1"}}, {"?days=x", {"recent=1"}},
                        {"?days=1", {}},            {"?days=31", {"old=1", "recent=1"}}};
  for (const Case& c : cases) {
    Texts scenes = Buckets(Quality(c.query)["exit_scenes"]);
    std::sort(scenes.begin(), scenes.end());  // equal counts come in the database's order
    EXPECT_EQ(scenes, c.scenes) << c.query;
  }
}

TEST_F(QualityTest, AFailedQueryIs500) {
  S().Exec("RENAME TABLE events TO moved_away");
  const Answer a = Quality();
  // The name is restored before the checks, so the outcome of a check cannot leave later tests
  // without the table.
  S().Exec("RENAME TABLE moved_away TO events");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"code":500001,"message":"get quality failed"})");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
