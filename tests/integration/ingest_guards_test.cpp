// The app-key and rate-limit guards in front of the client endpoints, through HTTP against the
// real MariaDB and Redis.

#include <gtest/gtest.h>

#include <atomic>

#include "integration/ingest_fixture.h"

namespace vardelle::ingest::testing {
namespace {

// Also posted to the other endpoints where a guard is expected to refuse, since the refusal does
// not depend on the body.
constexpr std::string_view kHeartbeat = R"({"device_id":"dev-guard"})";
// Holds a single event, so each accepted request adds one row to events.
constexpr std::string_view kEvents = R"({"device_id":"dev-guard","events":[{"name":"boot"}]})";

// A clock the test moves by hand.
struct ManualClock {
  // fn() copies the pointer, so a clock already handed to a Service sees later changes and
  // outlives this struct. The value is atomic because server threads read it while the test moves
  // it.
  std::shared_ptr<std::atomic<std::int64_t>> unix = std::make_shared<std::atomic<std::int64_t>>(0);
  api::middleware::Clock fn() const {
    return [u = unix] { return absl::FromUnixSeconds(u->load()); };
  }
};

// A failed command marks the test as failed and yields an empty string, so the caller's own
// comparison still runs.
std::string RedisGet(database::Redis& redis, const std::string& key) {
  Result<database::Reply> r = redis.Command({"GET", key});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->str : "";
}

// Milliseconds left before `key` expires.
std::int64_t RedisPTTL(database::Redis& redis, const std::string& key) {
  // Redis answers -1 for a key without expiry and -2 for a missing key; -100 stays distinct from
  // both.
  Result<database::Reply> r = redis.Command({"PTTL", key});
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->integer : -100;
}

// `pattern` is a Redis glob. A failed command gives -1, which no real count can equal.
std::int64_t KeyCount(database::Redis& redis, std::string_view pattern) {
  Result<database::Reply> r = redis.Command({"KEYS", pattern});
  EXPECT_TRUE(r.ok());
  return r.ok() ? static_cast<std::int64_t>(r->elements.size()) : -1;
}

TEST(IngestAppKeyTest, EmptyConfiguredKeyAnswers503ForEveryRequest) {
  ServiceOptions o;
  o.ingest.app_key = "";
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  // Three header sets on three paths make nine requests, and all must get 503001 rather than the
  // 401001 of a wrong key.
  const HttpHeaders headers[] = {{}, {{"X-App-Key", ""}}, {{"X-App-Key", "anything"}}};
  for (const char* path : {"/api/v1/events", "/api/v1/heartbeat", "/api/v1/feedback"}) {
    for (const HttpHeaders& h : headers) {
      ExpectAnswer(client.Request("POST", path, kHeartbeat, h), 503, 503001, "ingest not configured", path);
    }
  }
  // The limiter comes after the key check, so none of these requests may leave a counter.
  EXPECT_EQ(KeyCount(svc.redis(), "rl:*"), 0);
}

TEST(IngestAppKeyTest, WrongKeyAnswers401AndNeverCounts) {
  Service svc;
  HttpClient client("127.0.0.1", svc.port());
  const std::string key(kAppKey);
  struct Case {
    const char* what;
    HttpHeaders headers;
  };
  // The near misses rule out shortcuts in the comparison: one changed byte at either end, one byte
  // too few (22 of 23), one too many, and a different letter case.
  const Case cases[] = {
      {"missing", {}},
      {"empty", {{"X-App-Key", ""}}},
      {"last byte differs", {{"X-App-Key", key.substr(0, key.size() - 1) + "X"}}},
      {"first byte differs", {{"X-App-Key", "X" + key.substr(1)}}},
      {"prefix", {{"X-App-Key", key.substr(0, key.size() - 1)}}},
      {"longer", {{"X-App-Key", key + "0"}}},
      {"other letter case", {{"X-App-Key", "TEST-APP-KEY-0123456789"}}},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/v1/events", "/api/v1/heartbeat", "/api/v1/feedback"}) {
      ExpectAnswer(client.Request("POST", path, kHeartbeat, c.headers), 401, 401001, "invalid app key",
                   std::string(c.what) + " " + path);
    }
  }
  // Of a repeated header the first one counts.
  const std::string body(kHeartbeat);
  ::vardelle::testing::RawResult raw = client.Raw(
      "POST /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-App-Key: wrong\r\nX-App-Key: " +
      key + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The wrong key comes first and the right one second, so a 401 shows that a later correct header
  // does not rescue the request. The size is asserted before answers[0] is used.
  std::vector<HttpResponse> answers = ::vardelle::testing::ParseResponses(raw.data);
  ASSERT_EQ(answers.size(), 1u) << raw.data;
  ExpectAnswer(answers[0], 401, 401001, "invalid app key", "repeated header");

  // After 21 refusals in the loop and one from the raw request, there is still no counter and no
  // device row.
  EXPECT_EQ(KeyCount(svc.redis(), "rl:*"), 0);
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM devices"), 0);

  // The counterpart with the right key: it must create exactly one counter, which also shows that
  // the patterns searched above match what the limiter writes.
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 200, 0, "success");
  EXPECT_EQ(KeyCount(svc.redis(), "rl:heartbeat:*"), 1);
}

TEST(IngestRateLimitTest, RefusesRequestsBeyondTheLimitUntilTheNextWindow) {
  ManualClock clock;
  // Integer division rounds down to the minute: 1700000000 becomes 1699999980, and 5 more gives
  // 1699999985.
  clock.unix->store(1700000000 / 60 * 60 + 5);  // second 5 of a minute
  ServiceOptions o;
  o.ingest.heartbeat_per_min = 2;
  o.clock = clock.fn();
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  // The key ends in the window's number, here 1699999985 / 60 = 28333333.
  const std::string key = "rl:heartbeat:127.0.0.1:" + std::to_string(clock.unix->load() / 60);

  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 200, 0, "success", "first");
  // Moves to second 55, still in the same window, so the second request uses up the limit of 2.
  clock.unix->fetch_add(50);
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 200, 0, "success", "second");
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 429, 429001, "rate limit exceeded", "third");
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 429, 429001, "rate limit exceeded", "fourth");
  // Refused requests still count.
  EXPECT_EQ(RedisGet(svc.redis(), key), "4");
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM daily_active"), 1);

  // 1700000040 / 60 is 28333334, so requests now count under a new key. The window changes through
  // the key's name; nothing has to reset the old counter.
  clock.unix->fetch_add(5);  // second 0 of the next minute
  ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 200, 0, "success", "next window");
  EXPECT_EQ(RedisGet(svc.redis(), "rl:heartbeat:127.0.0.1:" + std::to_string(clock.unix->load() / 60)), "1");
}

// Runs on the real clock, as no manual one is set, so the window numbers have to be worked out
// around the requests.
TEST(IngestRateLimitTest, CounterKeyLayoutAndExpiry) {
  ServiceOptions o;
  o.ingest.events_per_min = 10;
  o.ingest.feedback_per_10min = 5;
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());

  // Retry when the request straddled a window boundary.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::vardelle::testing::FlushRedis(kRedisDB);
    const std::int64_t before = absl::ToUnixSeconds(absl::Now());
    ASSERT_EQ(svc.Post(client, "/api/v1/events", kEvents).status, 200u);
    // The handler refuses this content type, but the limiter has run by then, so the request is
    // counted all the same.
    ASSERT_EQ(svc.Post(client, "/api/v1/feedback", "", {{"Content-Type", "text/plain"}}).status, 400u);
    const std::int64_t after = absl::ToUnixSeconds(absl::Now());
    // Comparing minutes is enough for both windows: 600 is a multiple of 60, so one minute lies
    // within a single ten-minute window.
    if (before / 60 != after / 60) continue;

    const std::string events_key = "rl:events:127.0.0.1:" + std::to_string(before / 60);
    const std::string feedback_key = "rl:feedback:127.0.0.1:" + std::to_string(before / 600);
    EXPECT_EQ(RedisGet(svc.redis(), events_key), "1");
    EXPECT_EQ(RedisGet(svc.redis(), feedback_key), "1");
    // Window + 1 s: 61 and 601 seconds, less the moments the test itself took.
    const std::int64_t events_ttl = RedisPTTL(svc.redis(), events_key);
    const std::int64_t feedback_ttl = RedisPTTL(svc.redis(), feedback_key);
    // The lower bound leaves just under one second between the increment and this reading.
    EXPECT_GT(events_ttl, 60000);
    EXPECT_LE(events_ttl, 61000);
    EXPECT_GT(feedback_ttl, 600000);
    EXPECT_LE(feedback_ttl, 601000);
    EXPECT_EQ(KeyCount(svc.redis(), "rl:*"), 2);

    // Later increments leave the expiry alone.
    ASSERT_TRUE(svc.redis().Command({"EXPIRE", events_key, "1000"}).ok());
    ASSERT_EQ(svc.Post(client, "/api/v1/events", kEvents).status, 200u);
    // The minute may also roll over during the second request, which would then count under
    // another key; the next attempt starts again from a flush.
    if (absl::ToUnixSeconds(absl::Now()) / 60 != before / 60) continue;
    EXPECT_EQ(RedisGet(svc.redis(), events_key), "2");
    // The expiry was raised to 1000 seconds by hand. Had the increment set it again, at most 61000
    // ms would be left.
    EXPECT_GT(RedisPTTL(svc.redis(), events_key), 900000);
    return;
  }
  FAIL() << "every attempt straddled a minute boundary";
}

TEST(IngestRateLimitTest, ScopesAndAddressesShareNoCounter) {
  ManualClock clock;
  // Ten seconds into a ten-minute window (1699999810). The clock stands still, so all requests
  // share one minute window and one ten-minute window.
  clock.unix->store(1700000000 / 600 * 600 + 10);
  ServiceOptions o;
  o.ingest.events_per_min = 1;
  o.ingest.heartbeat_per_min = 1;
  o.ingest.feedback_per_10min = 1;
  // The test client connects from 127.0.0.1. Trusting that address makes X-Forwarded-For decide
  // whom a request is counted for.
  o.trusted_proxies = {"127.0.0.1"};
  o.clock = clock.fn();
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  const HttpHeaders from_a = {{"X-Forwarded-For", "198.51.100.1"}};
  const HttpHeaders from_b = {{"X-Forwarded-For", "2001:db8::2"}};
  const std::string form_type = "multipart/form-data; boundary=b";
  // The smallest form used here: one content field, closed by the final boundary.
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhi\r\n--b--\r\n";

  // One request per scope and address passes: no counter is shared.
  for (const HttpHeaders& from : {from_a, from_b}) {
    // Three scopes times two addresses need six counters with a limit of 1 each; if two of them
    // were shared, one of these requests would get 429.
    ExpectAnswer(svc.Post(client, "/api/v1/events", kEvents, from), 200, 0, "success", "events");
    ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat, from), 200, 0, "success", "heartbeat");
    HttpHeaders h = from;
    h.emplace_back("Content-Type", form_type);
    ExpectAnswer(svc.Post(client, "/api/v1/feedback", form, h), 200, 0, "success", "feedback");
  }
  // The second one of each is refused.
  for (const HttpHeaders& from : {from_a, from_b}) {
    ExpectAnswer(svc.Post(client, "/api/v1/events", kEvents, from), 429, 429001, "rate limit exceeded");
    ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat, from), 429, 429001, "rate limit exceeded");
    HttpHeaders h = from;
    h.emplace_back("Content-Type", form_type);
    ExpectAnswer(svc.Post(client, "/api/v1/feedback", form, h), 429, 429001, "rate limit exceeded");
  }
  // For 1699999810 the window numbers are 28333330 for the minute and 2833333 for the ten minutes.
  const std::int64_t minute = clock.unix->load() / 60;
  const std::int64_t ten = clock.unix->load() / 600;
  for (const std::string ip : {"198.51.100.1", "2001:db8::2"}) {
    // The colons of the IPv6 address go into the key unchanged. The value is 2 because the refused
    // request was counted too.
    EXPECT_EQ(RedisGet(svc.redis(), "rl:events:" + ip + ":" + std::to_string(minute)), "2");
    EXPECT_EQ(RedisGet(svc.redis(), "rl:heartbeat:" + ip + ":" + std::to_string(minute)), "2");
    EXPECT_EQ(RedisGet(svc.redis(), "rl:feedback:" + ip + ":" + std::to_string(ten)), "2");
  }
  // The proxy's own address was never counted.
  EXPECT_EQ(KeyCount(svc.redis(), "rl:*:127.0.0.1:*"), 0);
}

TEST(IngestRateLimitTest, FailsOpenWhenRedisIsDown) {
  PrivateRedis redis;
  ServiceOptions o;
  o.ingest.events_per_min = 1;
  o.ingest.heartbeat_per_min = 1;
  o.redis_addr = redis.addr();
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  // This pair shows that the limit of 1 works while Redis is up; without it, the successes after
  // the stop would prove nothing.
  ExpectAnswer(svc.Post(client, "/api/v1/events", kEvents), 200, 0, "success");
  ExpectAnswer(svc.Post(client, "/api/v1/events", kEvents), 429, 429001, "rate limit exceeded");

  redis.Stop();
  // Taken so that only lines written during the outage are searched below.
  const std::string before = svc.Log();
  for (int i = 0; i < 3; ++i) {
    ExpectAnswer(svc.Post(client, "/api/v1/events", kEvents), 200, 0, "success", "events");
    ExpectAnswer(svc.Post(client, "/api/v1/heartbeat", kHeartbeat), 200, 0, "success", "heartbeat");
  }
  // One event from before the stop and three from after it; the refused request stored none.
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM events"), 4);
  // The guard logs nothing; only the heartbeat's presence write complains, and the access log
  // still records every request.
  const std::string log = svc.Log().substr(before.size());
  // Searches for a bare substring, so any new log line containing these letters, even within a
  // word such as "generated", would fail here.
  EXPECT_EQ(log.find("rate"), std::string::npos) << log;
  EXPECT_NE(log.find("ingest: heartbeat zadd failed"), std::string::npos) << log;
  std::size_t requests = 0;
  for (std::size_t pos = log.find("HTTP request"); pos != std::string::npos; pos = log.find("HTTP request", pos + 1)) {
    ++requests;
  }
  // Three rounds of two requests each.
  EXPECT_EQ(requests, 6u) << log;
}

}  // namespace
}  // namespace vardelle::ingest::testing
