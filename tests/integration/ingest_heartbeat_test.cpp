// POST /api/v1/heartbeat through HTTP against the real MariaDB and Redis.

#include <gtest/gtest.h>

#include "integration/ingest_fixture.h"

namespace vardelle::ingest::testing {
namespace {

// The tests share one Service, so each starts by clearing what an earlier one left: the table
// rows, the online set and the rate-limit counters.
class IngestHeartbeatTest : public ServiceTest {
 protected:
  void SetUp() override {
    // An assertion inside ClearTables returns only from that function; the wrapper ends SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(ClearTables({"daily_active", "devices", "events"}));
    ::vardelle::testing::FlushRedis(kRedisDB);
  }

  HttpResponse Post(std::string_view body) { return svc_->Post(client_, "/api/v1/heartbeat", body); }
  // No value means the member is not in the set. A failed command gives the same result but also
  // marks the test as failed. Redis sends scores as text, hence the conversion.
  std::optional<std::int64_t> Score(std::string_view member) {
    Result<database::Reply> r = svc_->redis().Command({"ZSCORE", kOnlineDevicesKey, member});
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->is_nil()) return std::nullopt;
    return std::stoll(r->str);
  }
};

// A heartbeat document of exactly `size` bytes (padding in an unknown key).
std::string HeartbeatOfSize(std::size_t size) {
  // Head and tail take 30 and 2 bytes, so a size of 4096 gets 4064 padding letters. `size` must be
  // at least 32, or the unsigned subtraction wraps around.
  const std::string head = R"({"device_id":"dev-pad","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST_F(IngestHeartbeatTest, RecordsPresenceActivityAndDevice) {
  // The score comes from the server's clock in whole seconds, so the readings around the request
  // bound it, with both ends included.
  const std::int64_t before = absl::ToUnixSeconds(absl::Now());
  HttpResponse r = Post(R"({"device_id":"dev-1","session_id":"s","app_version":"3.1","platform":"iOS"})");
  const std::int64_t after = absl::ToUnixSeconds(absl::Now());
  ExpectAnswer(r, 200, 0, "success");
  // A successful heartbeat carries no data in its envelope.
  EXPECT_FALSE(ParseEnvelope(r).data.has_value()) << r.body;

  std::optional<std::int64_t> score = Score("dev-1");
  ASSERT_TRUE(score.has_value());
  EXPECT_GE(*score, before);
  EXPECT_LE(*score, after);

  Result<std::vector<database::Row>> active = svc_->db().Query("SELECT device_id, date FROM daily_active");
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].String(0), "dev-1");
  // The day is worked out from the recorded score rather than from the current time, so the check
  // does not depend on when the test gets here.
  const std::string today = timex::DayString(absl::FromUnixSeconds(*score));
  EXPECT_EQ((*active)[0].String(1), today);

  // No platform travels with a heartbeat: the key is ignored.
  Result<std::vector<database::Row>> dev =
      svc_->db().Query("SELECT app_version, platform, first_seen, last_seen FROM devices WHERE device_id = 'dev-1'");
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ((*dev)[0].String(0), "3.1");
  EXPECT_EQ((*dev)[0].String(1), "");
  // Equality, not a range: the presence score and first_seen must show the same second.
  EXPECT_EQ(absl::ToUnixSeconds((*dev)[0].Time(2)), *score);
}

TEST_F(IngestHeartbeatTest, RefusesInvalidBodies) {
  struct Case {
    std::string body;
    const char* message;
  };
  // Text that is not a JSON object, or a field of the wrong type, is "invalid json"; null, {} and
  // a null id count as a missing device_id. An id of 65 bytes gets that second message too. The
  // padded bodies are well-formed, so only their size can be the reason for refusal.
  const Case cases[] = {
      {"", "invalid json"},
      {"{", "invalid json"},
      {"[]", "invalid json"},
      {"42", "invalid json"},
      {R"("dev-1")", "invalid json"},
      {R"({"device_id":12})", "invalid json"},
      {R"({"device_id":"d","app_version":1.5})", "invalid json"},
      {R"({"device_id":"d","session_id":{}})", "invalid json"},
      {HeartbeatOfSize(kHeartbeatBodyLimit + 1), "invalid json"},
      {HeartbeatOfSize(64 * 1024), "invalid json"},
      {"null", "device_id required"},
      {"{}", "device_id required"},
      {R"({"device_id":""})", "device_id required"},
      {R"({"device_id":null})", "device_id required"},
      {R"({"device_id":")" + std::string(65, 'd') + R"("})", "device_id required"},
  };
  for (const Case& c : cases) {
    // The label is cut to 80 bytes, so a failing 64 KiB case does not flood the output.
    ExpectAnswer(Post(c.body), 400, 400001, c.message, c.body.substr(0, 80));
  }
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM daily_active"), 0);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
  // ZCARD answers 0 for a key that does not exist, so this holds only if no refused body reached
  // the online set.
  Result<database::Reply> card = svc_->redis().Command({"ZCARD", kOnlineDevicesKey});
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->integer, 0);
}

TEST_F(IngestHeartbeatTest, AcceptsTheLargestValuesAllowed) {
  const std::string exact = HeartbeatOfSize(kHeartbeatBodyLimit);
  // Pins the constant to its number: changing kHeartbeatBodyLimit fails here, not just in the
  // refusal case one byte above it.
  ASSERT_EQ(exact.size(), 4096u);
  ExpectAnswer(Post(exact), 200, 0, "success", "4,096 bytes");
  ExpectAnswer(Post(R"({"device_id":")" + std::string(64, 'd') + R"("})"), 200, 0, "success", "64-byte id");
  // Only the first JSON value is read.
  ExpectAnswer(Post(R"({"device_id":"dev-t"} trailing)"), 200, 0, "success", "trailing bytes");
  // The three accepted bodies carry three different ids, so each has its own activity row.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM daily_active"), 3);
  EXPECT_TRUE(Score(std::string(64, 'd')).has_value());
}

TEST_F(IngestHeartbeatTest, LaterHeartbeatMovesTheScoreOfTheSameMember) {
  ExpectAnswer(Post(R"({"device_id":"dev-1"})"), 200, 0, "success");
  const std::int64_t t = *Score("dev-1");
  // As if the first heartbeat had been 30 seconds ago.
  ASSERT_TRUE(svc_->redis().Command({"ZADD", kOnlineDevicesKey, std::to_string(t - 30), "dev-1"}).ok());
  ExpectAnswer(Post(R"({"device_id":"dev-1"})"), 200, 0, "success");
  // The score had been set back to t - 30, so reaching t again shows that the second heartbeat
  // overwrote it.
  EXPECT_GE(*Score("dev-1"), t);
  // ZADD on an existing member replaces its score, so the set still holds one entry.
  Result<database::Reply> card = svc_->redis().Command({"ZCARD", kOnlineDevicesKey});
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->integer, 1);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM daily_active"), 1);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 1);
}

// The cut-off itself is removed: with t = 1700000000, a score of 1699999400 goes and 1699999401
// stays.
TEST_F(IngestHeartbeatTest, TrimsMembersHeard600SecondsAgoOrEarlier) {
  // Retry when the heartbeat's second is not the one the members were placed around.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::vardelle::testing::FlushRedis(kRedisDB);
    const std::int64_t t = absl::ToUnixSeconds(absl::Now());
    // Two members lie on each side of the limit, with 600 and 599 being the closest possible pair
    // in whole seconds.
    for (const auto& [member, age] : std::vector<std::pair<std::string, std::int64_t>>{
             {"old-601", 601}, {"old-600", 600}, {"recent-599", 599}, {"recent-0", 0}}) {
      ASSERT_TRUE(svc_->redis().Command({"ZADD", kOnlineDevicesKey, std::to_string(t - age), member}).ok());
    }
    ExpectAnswer(Post(R"({"device_id":"dev-trim"})"), 200, 0, "success");
    // If the heartbeat fell in a later second, the limit moved with it and the ages no longer fit,
    // so the attempt is repeated. A missing score also differs from t and leads to another
    // attempt.
    if (Score("dev-trim") != t) continue;
    EXPECT_FALSE(Score("old-601").has_value());
    EXPECT_FALSE(Score("old-600").has_value());
    // Members that stay must also keep their exact scores; trimming may not rewrite them.
    EXPECT_EQ(Score("recent-599"), t - 599);
    EXPECT_EQ(Score("recent-0"), t);
    return;
  }
  FAIL() << "the heartbeat never landed in the second it was prepared for";
}

TEST_F(IngestHeartbeatTest, OneActivityRowPerDeviceAndDay) {
  // Three heartbeats of one device must end in one row, so the write has to accept a row that
  // already exists.
  for (int i = 0; i < 3; ++i) ExpectAnswer(Post(R"({"device_id":"dev-1"})"), 200, 0, "success");
  ExpectAnswer(Post(R"({"device_id":"dev-2"})"), 200, 0, "success");
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM daily_active WHERE device_id = 'dev-1'"), 1);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM daily_active"), 2);
}

TEST_F(IngestHeartbeatTest, EmptyVersionLeavesTheStoredOneAndPlatformIsNeverTouched) {
  // Seeded through the repository, because a heartbeat cannot set a platform.
  ASSERT_TRUE(svc_->repo().UpsertDevice("dev-1", "2.0", "Android", timex::Now()).ok());
  ExpectAnswer(Post(R"({"device_id":"dev-1","app_version":""})"), 200, 0, "success");
  // Both columns are in the condition, so the count drops to 0 if either one was changed.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices WHERE app_version = '2.0' AND platform = 'Android'"), 1);
  ExpectAnswer(Post(R"({"device_id":"dev-1","app_version":"2.1"})"), 200, 0, "success");
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices WHERE app_version = '2.1' AND platform = 'Android'"), 1);
}

TEST(IngestHeartbeatFailureTest, RedisDownStillAnswersSuccessAndWritesRows) {
  PrivateRedis redis;
  ServiceOptions o;
  o.redis_addr = redis.addr();
  Service svc(o);
  // Stopped only after the Service is built, because its constructor throws when Redis cannot be
  // opened.
  redis.Stop();
  HttpClient client("127.0.0.1", svc.port());
  const std::string log_before = svc.Log();
  // The rate limiter uses the same stopped server, so this request also depends on the limiter
  // letting it through.
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", R"({"device_id":"dev-r","app_version":"1"})"), 200, 0, "success");
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM daily_active WHERE device_id = 'dev-r'"), 1);
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM devices WHERE device_id = 'dev-r' AND app_version = '1'"), 1);
  // The failed presence write appears only in the log; the client sees no difference.
  const std::string log = svc.Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: heartbeat zadd failed"), std::string::npos) << log;
}

TEST(IngestHeartbeatFailureTest, FailedActivityWriteAnswers500AndSkipsTheDevice) {
  Service svc;
  // Dropping a table would break every later test on a shared Service, so this test has one of its
  // own.
  ASSERT_TRUE(svc.db().Exec("DROP TABLE daily_active").ok());
  HttpClient client("127.0.0.1", svc.port());
  const std::string log_before = svc.Log();
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", R"({"device_id":"dev-f"})"), 500, 500001, "store failed");
  // The presence entry was written before and stays.
  Result<database::Reply> score = svc.redis().Command({"ZSCORE", kOnlineDevicesKey, "dev-f"});
  ASSERT_TRUE(score.ok());
  // The handler writes presence first, then activity, then the device. A failure in the middle
  // does not undo the first step.
  EXPECT_FALSE(score->is_nil());
  // The device is not written once the activity write has failed, so its table stays empty.
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM devices"), 0);
  const std::string log = svc.Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: upsert daily_active failed"), std::string::npos) << log;
}

TEST(IngestHeartbeatFailureTest, FailedDeviceUpsertStillAnswersSuccess) {
  Service svc;
  // Breaks only the last of the three writes, so the two before it can succeed.
  ASSERT_TRUE(svc.db().Exec("DROP TABLE devices").ok());
  HttpClient client("127.0.0.1", svc.port());
  const std::string log_before = svc.Log();
  // Unlike a failed activity write, a failed device write is only logged and the answer stays a
  // success.
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", R"({"device_id":"dev-d"})"), 200, 0, "success");
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM daily_active"), 1);
  const std::string log = svc.Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: upsert device failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardelle::ingest::testing
