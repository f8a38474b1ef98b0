#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/embedded_files.h"
#include "timex/timex.h"

namespace vardelle::timex {
namespace {

// A host without a zone database: TZDIR points at an empty directory before any lookup. Each
// test names zones that no other test of this executable loads, since lookups are cached.
class TimexEmbeddedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/timex_empty_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(setenv("TZDIR", dir_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("TZDIR");
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

absl::Time Utc(int y, int m, int d, int hh) {
  return absl::FromCivil(absl::CivilSecond(y, m, d, hh, 0, 0), absl::UTCTimeZone());
}

TEST_F(TimexEmbeddedTest, ZoneResolvesFromTheBuiltInDatabase) {
  ASSERT_NE(embedded::kZoneInfo.Find("Europe/Berlin"), nullptr);
  const Status st = Init("Europe/Berlin");
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Summer +02:00 and winter +01:00: the rules came along, not just a fixed offset.
  EXPECT_EQ(StartOfDay(Utc(2024, 7, 1, 12)), Utc(2024, 6, 30, 22));
  EXPECT_EQ(StartOfDay(Utc(2024, 1, 15, 12)), Utc(2024, 1, 14, 23));
  EXPECT_EQ(Loc().At(Utc(2024, 7, 1, 12)).offset, 2 * 3600);
}

TEST_F(TimexEmbeddedTest, LocalZoneNamedByTzResolvesFromTheBuiltInDatabase) {
  ASSERT_EQ(setenv("TZ", "America/Sao_Paulo", 1), 0);
  const Status st = Init("Local");
  unsetenv("TZ");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Loc().At(Utc(2024, 7, 1, 12)).offset, -3 * 3600);
  EXPECT_EQ(DayString(Utc(2024, 7, 2, 2)), "2024-07-01");
}

TEST_F(TimexEmbeddedTest, UnknownNameStillFails) {
  const Status st = Init("Europe/Atlantis");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "timex: load location \"Europe/Atlantis\": unknown time zone Europe/Atlantis");
}

}  // namespace
}  // namespace vardelle::timex
