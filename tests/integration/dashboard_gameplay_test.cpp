// The gameplay report through HTTP: each of its ten lists with their boundaries, medians and
// orders, the window, the scope and the empty report.
#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

// Each test plants event rows, asks for the gameplay report over HTTP, flattens the returned lists
// into short texts and compares these with literals, so one comparison checks values, row order
// and left-out rows together. The fixture only adds the request, an event builder and the
// flattening; server and tables come from its base through S().
class GameplayTest : public DashboardTest {
 protected:
  // The query is appended as it is, so it must bring its own question mark, as in "?days=31".
  static Answer Gameplay(const std::string& query = "") { return S().Get("/admin/api/dashboard/gameplay" + query); }

  // InfinitePast stands for "no time given" and becomes 01:00 today, which lies in even the
  // one-day window. A test that needs another day passes device and platform too, since the time
  // comes last.
  static EventRow Ev(std::string name, std::string props, std::string device = "d",
                     std::string platform = "Windows", absl::Time at = absl::InfinitePast()) {
    return {.device_id = std::move(device), .name = std::move(name), .props = std::move(props),
            .at = at == absl::InfinitePast() ? DayStart(0, absl::Hours(1)) : at, .platform = std::move(platform)};
  }

  // The objects of a list with the given keys, as "v1|v2|..." texts.
  static std::vector<std::string> Rows(const Answer& a, std::string_view list, std::vector<std::string> keys) {
    // Values are joined in the order of `keys`, numbers as decimal text. A missing key makes at()
    // throw, so a field dropped from the report ends the test. The separator depends on text being
    // non-empty: an empty string as first value would get none after it.
    std::vector<std::string> out;
    for (const auto& item : a[list].as_array()) {
      std::string text;
      for (const std::string& k : keys) {
        const boost::json::value& v = item.as_object().at(k);
        if (!text.empty()) text += "|";
        text += v.is_string() ? Str(v) : std::to_string(Int(v));
      }
      out.push_back(text);
    }
    return out;
  }
};

using Texts = std::vector<std::string>;

// Abandoned is starts minus ends, floored at zero: boss has 5 starts and 7 ends, which gives 0 and
// not -2, while field gives 3 - 2 = 1. The rows come by starts, descending. The end with an empty
// result belongs to none of the three outcomes yet counts in total, so 3 + 2 + 1 falls one short
// of 7.
TEST_F(GameplayTest, BattlesPerTypeWithOutcomesAbandonsAndMeanLength) {
  std::vector<EventRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Ev("battle_start", R"({"btype":"boss"})"));
  for (auto [result, sec] : std::vector<std::pair<std::string, int>>{
           {"win", 10}, {"win", 20}, {"win", 30}, {"lose", 40}, {"lose", 50}, {"giveup", 60}, {"", 70}}) {
    rows.push_back(Ev("battle_end", R"({"btype":"boss","result":")" + result + R"(","duration_sec":)" +
                                        std::to_string(sec) + "}"));
  }
  for (int i = 0; i < 4; ++i) rows.push_back(Ev("battle_start", R"({"btype":"raid"})"));
  for (int i = 0; i < 3; ++i) rows.push_back(Ev("battle_start", R"({"btype":"field"})"));
  rows.push_back(Ev("battle_end", R"({"btype":"field","result":"win","duration_sec":15})"));
  rows.push_back(Ev("battle_end", R"({"btype":"field","result":"lose","duration_sec":16})"));
  rows.push_back(Ev("battle_start", R"({"x":1})"));  // no type: not counted
  // Ten editor starts, enough to show at once if they leaked into the default scope: boss would
  // read 15, as it does below with source=all.
  for (int i = 0; i < 10; ++i) rows.push_back(Ev("battle_start", R"({"btype":"boss"})", "e", "WindowsEditor"));
  S().PlantEvents(rows);

  const Answer a = Gameplay();
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Rows(a, "battles", {"btype", "starts", "win", "lose", "giveup", "total", "abandoned"}),
            (Texts{"boss|5|3|2|1|7|0", "raid|4|0|0|0|0|4", "field|3|1|1|0|2|1"}));
  const auto& battles = a["battles"].as_array();
  // The mean runs over every boss end, the one with the empty result included: (10 + 20 + 30 + 40
  // + 50 + 60 + 70) / 7 = 40. Without it the mean would be 35.
  EXPECT_DOUBLE_EQ(battles[0].at("avg_sec").to_number<double>(), 40.0);
  // A type without ends has no durations to divide by and reports 0.
  EXPECT_DOUBLE_EQ(battles[1].at("avg_sec").to_number<double>(), 0.0);
  // (15 + 16) / 2 has to keep its fraction.
  EXPECT_DOUBLE_EQ(battles[2].at("avg_sec").to_number<double>(), 15.5);
  EXPECT_EQ(Rows(Gameplay("?source=all"), "battles", {"btype", "starts"}), (Texts{"boss|15", "raid|4", "field|3"}));
}

// One planting feeds four lists, as each reads event names of its own. Events lacking the grouping
// key, here a dispatch without oa and a choice without story_id, give no row and raise no count.
TEST_F(GameplayTest, DispatchesStoriesChoicesAndBuildings) {
  S().PlantEvents({
      Ev("dispatch_finish", R"({"oa":"farm","result":"success"})"),
      Ev("dispatch_finish", R"({"oa":"farm","result":"success"})"),
      Ev("dispatch_finish", R"({"oa":"farm","result":"fail"})"),
      Ev("dispatch_finish", R"({"oa":"mine","result":"success"})"),
      Ev("dispatch_finish", R"({"result":"success"})"),
      Ev("story_event_start", R"({"id":"s1","qiyu":true})"),
      Ev("story_event_start", R"({"id":"s1","qiyu":false})"),
      Ev("story_event_end", R"({"id":"s1"})"),
      Ev("story_event_start", R"({"id":"s2"})"),
      Ev("story_event_start", R"({"id":"s2","qiyu":false})"),
      Ev("story_event_start", R"({"id":"s2"})"),
      Ev("story_event_end", R"({"id":"s3","qiyu":true})"),  // only a start's qiyu counts
      Ev("story_choice_made", R"({"story_id":"s1","option_id":"o2"})"),
      Ev("story_choice_made", R"({"story_id":"s1","option_id":"o2"})"),
      Ev("story_choice_made", R"({"story_id":"s1","option_id":"o1"})"),
      Ev("story_choice_made", R"({"story_id":"s0","option_id":"o1"})"),
      Ev("story_choice_made", R"({"option_id":"o9"})"),
      Ev("building_upgraded", R"({"building_id":"hall","level":1})"),
      Ev("building_upgraded", R"({"building_id":"hall","level":1})"),
      Ev("building_upgraded", R"({"building_id":"hall","level":2})"),
      Ev("building_upgraded", R"({"building_id":"hall","level":3})"),
      Ev("building_upgraded", R"({"building_id":"farm","level":1})"),
  });
  const Answer a = Gameplay();
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Rows(a, "dispatches", {"oa", "success", "fail", "total"}), (Texts{"farm|2|1|3", "mine|1|0|1"}));
  // Ordered by starts, descending, so s2 with 3 precedes s1 with 2. A story that only has an end
  // still gets its row, with 0 starts.
  EXPECT_EQ(Rows(a, "stories", {"story_id", "qiyu", "starts", "ends"}),
            (Texts{"s2|0|3|0", "s1|1|2|1", "s3|0|0|1"}));
  // Stories ascend by id, and inside a story the more frequent option leads: s0 comes first with a
  // single choice, and o2 with 2 stands before o1.
  EXPECT_EQ(Rows(a, "choices", {"story_id", "option_id", "count"}), (Texts{"s0|o1|1", "s1|o2|2", "s1|o1|1"}));
  // Level 1 is a build and the higher levels are upgrades, so hall's levels 1, 1, 2, 3 make 2 and
  // 2. The larger total leads.
  EXPECT_EQ(Rows(a, "buildings", {"id", "builds", "upgrades", "total"}), (Texts{"hall|2|2|4", "farm|1|0|1"}));
}

// A year has 360 days and its last day still belongs to it: (360 - 1) / 360 + 1 = 1, but (361 - 1)
// / 360 + 1 = 2. Day 3600 ends year 10 and 3601 opens the last bucket. Device a counts once, by
// 360 and not by its later row 12; d takes its maximum across both event kinds. Days of 0 or less
// are dropped, and empty years are not listed.
TEST_F(GameplayTest, ProgressYearsFromTheLargestInGameDayOfEachDevice) {
  S().PlantEvents({
      Ev("day_advanced", R"({"date":360})", "a"),
      Ev("day_advanced", R"({"date":12})", "a"),
      Ev("day_advanced", R"({"date":361})", "b"),
      Ev("session_end", R"({"game_date":3600})", "c"),
      Ev("day_advanced", R"({"date":100})", "d"),
      Ev("session_end", R"({"game_date":3601})", "d"),
      Ev("session_end", R"({"game_date":99999})", "e"),
      Ev("day_advanced", R"({"date":0})", "f"),
      Ev("day_advanced", R"({"date":-5})", "g"),
      Ev("session_end", R"({"school_level":3})", "h"),  // no game_date: no progress
  });
  EXPECT_EQ(Buckets(Gameplay()["progress_years"]), (Texts{"第1年=1", "第2年=1", "第10年=1", "10年+=2"}));
}

// Each device gives its smallest day per level, and the median is the element at index n / 2 of
// the sorted days. Level 3 has 100 and 200, index 1, hence 200 with no averaging; level 2 has 100,
// 150 and 400, hence 150. Levels 1 and 11, day 0 and a missing day yield nothing.
TEST_F(GameplayTest, LevelPaceIsTheUpperMedianOfEachDevicesFirstDay) {
  S().PlantEvents({
      Ev("school_level_up", R"({"level":3,"game_date":100})", "a"),
      Ev("school_level_up", R"({"level":3,"game_date":250})", "b"),
      Ev("school_level_up", R"({"level":3,"game_date":200})", "b"),  // b first reached 3 on day 200
      Ev("school_level_up", R"({"level":2,"game_date":100})", "a"),
      Ev("school_level_up", R"({"level":2,"game_date":400})", "b"),
      Ev("school_level_up", R"({"level":2,"game_date":150})", "c"),
      Ev("school_level_up", R"({"level":1,"game_date":5})", "a"),
      Ev("school_level_up", R"({"level":11,"game_date":500})", "a"),
      Ev("school_level_up", R"({"level":4,"game_date":0})", "a"),
      Ev("school_level_up", R"({"level":5})", "a"),
  });
  EXPECT_EQ(Buckets(Gameplay()["level_pace"]), (Texts{"升到2级=150", "升到3级=200"}));
}

TEST_F(GameplayTest, StudentsSchoolLevelsAndFlow) {
  S().PlantEvents({
      Ev("recruit_student", R"({"students":3})", "s1"),
      Ev("recruit_student", R"({"students":5})", "s1"),
      Ev("recruit_student", R"({"students":50})", "s2"),
      Ev("recruit_student", R"({"students":51})", "s3"),
      Ev("recruit_student", R"({"students":0})", "s4"),
      Ev("recruit_student", R"({"students":6})", "s5"),
      Ev("student_lost", R"({"students":1,"dead":true})", "s1"),
      Ev("student_lost", R"({"students":1,"dead":true})", "s1"),
      Ev("student_lost", R"({"dead":false})", "s6"),
      Ev("student_lost", R"({})", "s6"),
      Ev("session_end", R"({"school_level":3})", "a"),
      Ev("session_end", R"({"school_level":5})", "a"),
      Ev("session_end", R"({"school_level":5})", "b"),
      Ev("session_end", R"({"school_level":11})", "c"),
      Ev("session_end", R"({"school_level":1})", "d"),
      Ev("session_end", R"({"school_level":0})", "e"),
  });
  const Answer a = Gameplay();
  // Counts are per device: s1 recruited twice but adds one to the first bucket. 5 and 6, and 50
  // and 51, sit on either side of a boundary; 0 students is in no bucket.
  EXPECT_EQ(Buckets(a["student_buckets"]), (Texts{"1~5人=1", "6~10人=1", "21~50人=1", "50人+=1"}));
  // Device a reported 3 and then 5 and is counted at 5 only, together with b. Levels 0 and 11 are
  // left out.
  EXPECT_EQ(Buckets(a["school_levels"]), (Texts{"1级=1", "5级=2"}));
  // The flow counts events, not students or devices: six recruit events give 6, s4's zero
  // included, and s1's two deaths give 2. A loss without the dead flag is neither dead nor left.
  EXPECT_EQ(boost::json::serialize(a["student_flow"]), R"({"recruits":6,"dead":2,"left":1})");
}

// The only event lies one day beyond the default window. Comparing the whole body also pins the
// key order and that empty lists are [] rather than null.
TEST_F(GameplayTest, NoEventsGiveEmptyListsAndZeroFlow) {
  S().PlantEvents({Ev("battle_start", R"({"btype":"old"})", "d", "Windows", DayStart(30))});
  EXPECT_EQ(Gameplay().body,
            R"({"code":0,"message":"success","data":{"battles":[],"dispatches":[],"stories":[],"choices":[],)"
            R"("progress_years":[],"school_levels":[],"level_pace":[],"buildings":[],"student_buckets":[],)"
            R"("student_flow":{"recruits":0,"dead":0,"left":0}}})");
}

// Every event has a battle type of its own, so the length of the list is the number of events
// inside the window.
TEST_F(GameplayTest, TheWindowDefaultsToThirtyDaysAndVersionFilters) {
  S().PlantEvents({
      Ev("battle_start", R"({"btype":"today"})"),
      Ev("battle_start", R"({"btype":"d29"})", "d", "Windows", DayStart(29)),
      Ev("battle_start", R"({"btype":"d30"})", "d", "Windows", DayStart(30)),
      Ev("battle_start", R"({"btype":"d89"})", "d", "Windows", DayStart(89)),
  });
  // Planted for today, so this row adds one to each case without a version: days=1 sees it and
  // "today", days=31 sees these, d29 and d30.
  EventRow v2 = Ev("battle_start", R"({"btype":"v2"})");
  v2.app_version = "2.0";
  S().PlantEvents({v2});
  struct Case {
    std::string query;
    std::size_t types;
  };
  // A window of n days is today and the n - 1 days before it. 0, 91 and text are not clamped or
  // refused but give the default of 30, so 91 finds 3 types where 90 finds 5.
  const Case cases[] = {{"", 3},          {"?days=0", 3},  {"?days=91", 3}, {"?days=abc", 3},
                        {"?days=1", 2},   {"?days=30", 3}, {"?days=31", 4}, {"?days=90", 5},
                        {"?version=2.0", 1}};
  for (const Case& c : cases) EXPECT_EQ(Gameplay(c.query)["battles"].as_array().size(), c.types) << c.query;
}

TEST_F(GameplayTest, AFailedQueryIs500) {
  S().Exec("RENAME TABLE events TO moved_away");
  const Answer a = Gameplay();
  // The table gets its name back before anything is checked, as later tests need it.
  S().Exec("RENAME TABLE moved_away TO events");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"code":500001,"message":"get gameplay failed"})");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
