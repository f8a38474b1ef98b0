// The demo generator's rows, without storage.
#include "demo/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/time/civil_time.h"
#include "timex/timex.h"

namespace vardelle::demo {
namespace {

// A wall-clock time in Shanghai, with the zone loaded here rather than taken from timex. EXPECT is
// used because ASSERT cannot stand in a function that returns a value.
absl::Time Shanghai(int y, int m, int d, int hh, int mm = 0) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &zone));
  return absl::FromCivil(absl::CivilMinute(y, m, d, hh, mm), zone);
}

class DemoGenerateTest : public ::testing::Test {
 protected:
  // The tests turn times into business days through timex::Loc(), so the zone has to be set first;
  // a fatal failure here skips the test body.
  void SetUp() override { ASSERT_TRUE(timex::Init("Asia/Shanghai").ok()); }
};

TEST_F(DemoGenerateTest, DeviceIDsAreZeroPadded) {
  EXPECT_EQ(deviceID(1), "demo-d01");
  EXPECT_EQ(deviceID(42), "demo-d42");
}

TEST_F(DemoGenerateTest, FortyTwoDevicesWithFirstDaysInThePastMonthAndActiveOnThem) {
  const absl::Time now = Shanghai(2024, 5, 31, 10);
  const absl::CivilDay today(2024, 5, 31);
  const Generated g = generate(now);
  ASSERT_EQ(g.devices.size(), 42u);
  std::set<std::pair<std::string, std::string>> active;
  // Pairs of device and date collapse if repeated, so a set smaller than the list means a
  // duplicate.
  for (const ingest::DailyActive& a : g.active) active.insert({a.device_id, a.date});
  EXPECT_EQ(active.size(), g.active.size()) << "an activity day twice";
  for (std::size_t i = 0; i < g.devices.size(); ++i) {
    const ingest::Device& d = g.devices[i];
    // Devices come in number order: index 0 is demo-d01, index 41 is demo-d42.
    EXPECT_EQ(d.device_id, deviceID(static_cast<std::int64_t>(i) + 1));
    EXPECT_EQ(d.app_version, "1.0.9");
    EXPECT_EQ(d.platform, "windows");
    // Minutes are cut off, so the upper bound of 21 below admits times up to 21:59.
    const absl::CivilHour first = absl::ToCivilHour(d.first_seen, timex::Loc());
    const absl::CivilDay first_day(first);
    // For 31 May the first days may run from 2 May to 30 May.
    EXPECT_GE(first_day, today - 29) << d.device_id;
    EXPECT_LE(first_day, today - 1) << d.device_id << " has its first day today";
    EXPECT_GE(first.hour(), 8);
    EXPECT_LE(first.hour(), 21);
    EXPECT_GE(d.last_seen, d.first_seen);
    // A civil day is formatted as 2024-05-02, the form in which the activity rows hold their date.
    EXPECT_TRUE(active.count({d.device_id, absl::FormatCivilTime(first_day)})) << d.device_id;
  }
}

TEST_F(DemoGenerateTest, SessionsStartWithGameStartAndShareTheirClientTime) {
  const Generated g = generate(Shanghai(2024, 5, 31, 10));
  // Holds pointers into g.events, so `g` must stay alive and unchanged. Events are appended in
  // generated order, which makes front() the first of its session.
  std::map<std::string, std::vector<const ingest::Event*>> sessions;
  const std::set<std::string> vocabulary(std::begin(kEventNames), std::end(kEventNames));
  for (const ingest::Event& e : g.events) {
    sessions[e.session_id].push_back(&e);
    EXPECT_EQ(e.props, "{}");
    EXPECT_EQ(e.app_version, "1.0.9");
    EXPECT_EQ(e.platform, "windows");
    EXPECT_TRUE(vocabulary.count(e.name)) << e.name;
  }
  // One session per device and active day.
  EXPECT_EQ(sessions.size(), g.active.size());
  for (const auto& [id, events] : sessions) {
    ASSERT_GE(events.size(), 3u) << id;
    ASSERT_LE(events.size(), 7u) << id;
    EXPECT_EQ(events.front()->name, "game_start") << id;
    const absl::Time start = absl::FromUnixMillis(events.front()->client_ts);
    const absl::CivilHour hour = absl::ToCivilHour(start, timex::Loc());
    EXPECT_GE(hour.hour(), 9) << id;
    EXPECT_LE(hour.hour(), 21) << id;
    // The ID joins the day and the device number without padding: demo-d07 on 30 May gives
    // demo-s-2024-05-30-7. substr(6) drops "demo-d" and stoi turns "07" into 7.
    EXPECT_EQ(id, "demo-s-" + absl::FormatCivilTime(absl::CivilDay(hour)) + "-" +
                      std::to_string(std::stoi(events.front()->device_id.substr(6))));
    for (std::size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(events[k]->client_ts, events.front()->client_ts) << id;
      // The client time is the same throughout a session and the arrival moves on by a minute per
      // event: the third one arrives two minutes after the start.
      EXPECT_EQ(events[k]->received_at, start + absl::Minutes(static_cast<std::int64_t>(k))) << id;
    }
  }
}

TEST_F(DemoGenerateTest, TheSameBusinessDayGivesTheSameTelemetry) {
  // Five past midnight and five to midnight in Shanghai are 16:05 UTC on 30 May and 15:55 UTC on
  // 31 May, so deriving the day from UTC would tell them apart.
  const Generated morning = generate(Shanghai(2024, 5, 31, 0, 5));
  const Generated evening = generate(Shanghai(2024, 5, 31, 23, 55));
  // These helpers pick out the fields to compare and keep the order, so a mere reordering also
  // counts as a difference.
  auto devices = [](const Generated& g) {
    std::vector<std::tuple<std::string, absl::Time, absl::Time>> out;
    for (const ingest::Device& d : g.devices) out.emplace_back(d.device_id, d.first_seen, d.last_seen);
    return out;
  };
  auto events = [](const Generated& g) {
    std::vector<std::tuple<std::string, std::string, absl::Time>> out;
    for (const ingest::Event& e : g.events) out.emplace_back(e.session_id, e.name, e.received_at);
    return out;
  };
  auto active = [](const Generated& g) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ingest::DailyActive& a : g.active) out.emplace_back(a.device_id, a.date);
    return out;
  };
  EXPECT_EQ(devices(morning), devices(evening));
  EXPECT_EQ(events(morning), events(evening));
  EXPECT_EQ(active(morning), active(evening));
  // The next day moves everything by a day, so some first days differ.
  EXPECT_NE(devices(morning), devices(generate(Shanghai(2024, 6, 1, 10))));
}

TEST_F(DemoGenerateTest, SixFeedbacksFromTheTemplatesWithinThePastThreeDays) {
  const absl::Time now = Shanghai(2024, 5, 31, 10);
  const Generated g = generate(now);
  ASSERT_EQ(g.feedbacks.size(), 6u);
  // Matched by position: the templates' order is part of what is checked.
  const std::pair<std::string, std::string> want[] = {
      {"bug", "open"},     {"bug", "in_progress"}, {"suggestion", "open"}, {"suggestion", "resolved"},
      {"content", "open"}, {"other", "ignored"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const feedback::Feedback& f = g.feedbacks[i];
    EXPECT_EQ(f.category, want[i].first);
    EXPECT_EQ(f.status, want[i].second);
    // rfind with position 0 tests for a prefix, without searching the rest of the text.
    EXPECT_EQ(f.content.rfind("【演示数据】", 0), 0u) << f.content;
    EXPECT_EQ(f.device_id.rfind("demo-d", 0), 0u);
    EXPECT_GE(std::stoi(f.device_id.substr(6)), 1);
    EXPECT_LE(std::stoi(f.device_id.substr(6)), 42);
    EXPECT_EQ(f.created_at, f.updated_at);
    EXPECT_LE(f.created_at, now);
    // Strictly less than 72 hours and, by the next check, whole hours: the oldest possible here is
    // 71 hours back, 28 May 11:00.
    EXPECT_GT(f.created_at, now - absl::Hours(72));
    EXPECT_EQ((now - f.created_at) % absl::Hours(1), absl::ZeroDuration());
    EXPECT_TRUE(f.contact.empty() && f.save_summary.empty() && f.log_tail.empty() &&
                f.screenshot_path.empty() && f.admin_note.empty());
  }
  EXPECT_EQ(g.feedbacks[0].content, "【演示数据】战斗中切换武学偶尔卡死，需要重启游戏");
  EXPECT_EQ(g.feedbacks[5].content, "【演示数据】只是想说这游戏挺好玩的");
}

TEST_F(DemoGenerateTest, EventCountStaysWithinTheBound) {
  const Generated g = generate(Shanghai(2024, 5, 31, 10));
  // At least one session of three events per device makes 126; the upper bounds come to 8820
  // events and 1218 activity days.
  EXPECT_GE(g.events.size(), 42u * 3);
  EXPECT_LE(g.events.size(), 42u * 30 * 7);
  EXPECT_LE(g.active.size(), 42u * 29);
}

TEST_F(DemoGenerateTest, WritesComeInBatchesPerTable) {
  const Generated g = generate(Shanghai(2024, 5, 31, 10));
  // One list of statements per table, in insert order: devices, daily_active, events, feedbacks.
  // The expectations below rely on these positions.
  const std::vector<std::vector<Statement>> tables = seedWrites(g);
  ASSERT_EQ(tables.size(), 4u);
  struct Want {
    std::string_view head;
    // Parameters per row; dividing a statement's parameter count by it gives the number of rows,
    // so 42 devices take 210 parameters.
    std::size_t columns;
    std::size_t batch;
    std::size_t rows;
    bool ignore_duplicates;
  };
  const Want want[] = {
      {"INSERT INTO devices ", 5, 200, g.devices.size(), true},
      {"INSERT INTO daily_active ", 2, 500, g.active.size(), true},
      {"INSERT INTO events ", 8, 500, g.events.size(), false},
      {"INSERT INTO feedbacks ", 13, 6, 6, false},
  };
  for (std::size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(want[t].head);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < tables[t].size(); ++i) {
      const Statement& st = tables[t][i];
      EXPECT_EQ(st.sql.rfind(want[t].head, 0), 0u) << st.sql.substr(0, 40);
      // Placeholders and parameters must match in number, or the statement could not be bound.
      const auto marks = static_cast<std::size_t>(std::count(st.sql.begin(), st.sql.end(), '?'));
      EXPECT_EQ(marks, st.params.size());
      ASSERT_EQ(st.params.size() % want[t].columns, 0u);
      const std::size_t n = st.params.size() / want[t].columns;
      // Only the last statement of a table may be short.
      if (i + 1 < tables[t].size()) {
        EXPECT_EQ(n, want[t].batch);
      }
      EXPECT_LE(n, want[t].batch);
      rows += n;
      // Assigning device_id to itself leaves an existing row as it was, so a repeated device or
      // activity day is no error. Events and feedbacks are inserted without this clause.
      EXPECT_EQ(st.sql.find("ON DUPLICATE KEY UPDATE device_id = device_id") != std::string::npos,
                want[t].ignore_duplicates);
    }
    EXPECT_EQ(rows, want[t].rows);
  }
  // More than one statement means more than 500 events, so the batch check above has had a full
  // batch to look at.
  EXPECT_GT(tables[2].size(), 1u) << "a month of events needs several statements";
}

TEST_F(DemoGenerateTest, ThePurgeDeletesByThePrefixInTableOrder) {
  const std::vector<Statement> deletes = purgeDeletes();
  ASSERT_EQ(deletes.size(), 4u);
  // The deletes begin with events, unlike the inserts, which begin with devices.
  const char* tables[] = {"events", "daily_active", "devices", "feedbacks"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(deletes[i].sql, std::string("DELETE FROM ") + tables[i] + " WHERE device_id LIKE ?");
    ASSERT_EQ(deletes[i].params.size(), 1u);
    // The pattern travels as a parameter, not in the SQL text. It covers IDs that start with
    // "demo-", such as demo-d01; std::get throws if the parameter is not a string.
    EXPECT_EQ(std::get<std::string>(deletes[i].params[0].get()), "demo-%");
  }
}

}  // namespace
}  // namespace vardelle::demo
