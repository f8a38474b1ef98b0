// The client endpoints as the whole service mounts them: guards in order, scopes, windows and
// body limits of the route table.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "absl/time/clock.h"
#include "ingest/handler.h"
#include "support/service.h"

namespace vardelle::testing {
namespace {

// Takes the other headers by value and appends the valid key, so callers can add a content type or
// a forwarded address in the same call.
HttpHeaders Key(HttpHeaders more = {}) {
  more.emplace_back("X-App-Key", TestService::kAppKey);
  return more;
}

// Checks the HTTP status and the code and message inside the JSON body. The fatal assertion leaves
// only this helper, so the calling test goes on with its next request.
void Expect(const HttpResponse& r, unsigned status, std::int64_t code, std::string_view message,
            std::string_view what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  ASSERT_FALSE(ec) << what << ": " << r.body;
  EXPECT_EQ(v.at("code").to_number<std::int64_t>(), code) << what;
  EXPECT_EQ(v.at("message").as_string(), message) << what;
}

// An error comes back as text in angle brackets, which matches no expected count and shows its
// cause in the failure output.
std::string Get(database::Redis& redis, const std::string& key) {
  Result<database::Reply> r = redis.Command({"GET", key});
  return r.ok() ? r->str : "<" + r.error().message() + ">";
}

// -100 marks a failed command. Redis itself uses -1 for a key without expiry and -2 for a missing
// key.
std::int64_t PTTL(database::Redis& redis, const std::string& key) {
  Result<database::Reply> r = redis.Command({"PTTL", key});
  return r.ok() ? r->integer : -100;
}

TEST(IngestRoutesTest, KeyGuardRunsBeforeEachRouteOwnLimit) {
  // The limits are low enough for one or two good requests to use them up, so a single request
  // counted wrongly changes an answer below.
  TestService svc({.configure = [](config::Config& c) {
    c.ingest.events_per_min = 1;
    c.ingest.heartbeat_per_min = 2;
    c.ingest.feedback_per_10min = 1;
  }});
  HttpClient& client = svc.client();
  const std::string batch = R"({"device_id":"d","events":[{"name":"a"}]})";
  const std::string beat = R"({"device_id":"d"})";
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhi\r\n--b--\r\n";
  const HttpHeaders form_type = {{"Content-Type", "multipart/form-data; boundary=b"}};

  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt starts from empty counters, as the previous one has used up the limits.
    FlushRedis(svc.config().redis.db);
    const std::int64_t t = absl::ToUnixSeconds(absl::Now());
    // If the limiters ran before the key check, these refused requests would use up the single
    // event allowed, and "events 1" below would get 429.
    for (const char* path : {"/api/v1/events", "/api/v1/heartbeat", "/api/v1/feedback"}) {
      Expect(client.Request("POST", path, beat, {{"X-App-Key", "wrong"}}), 401, 401001, "invalid app key", path);
    }
    Expect(client.Request("POST", "/api/v1/events", batch, Key()), 200, 0, "success", "events 1");
    Expect(client.Request("POST", "/api/v1/events", batch, Key()), 429, 429001, "rate limit exceeded", "events 2");
    Expect(client.Request("POST", "/api/v1/heartbeat", beat, Key()), 200, 0, "success", "heartbeat 1");
    Expect(client.Request("POST", "/api/v1/heartbeat", beat, Key()), 200, 0, "success", "heartbeat 2");
    Expect(client.Request("POST", "/api/v1/heartbeat", beat, Key()), 429, 429001, "rate limit exceeded", "heartbeat 3");
    Expect(client.Request("POST", "/api/v1/feedback", form, Key(form_type)), 200, 0, "success", "feedback 1");
    Expect(client.Request("POST", "/api/v1/feedback", form, Key(form_type)), 429, 429001, "rate limit exceeded",
           "feedback 2");
    // The counter keys carry the number of the minute. They are read only if the attempt ended in
    // the minute it began in, as otherwise the counts could be split over two keys.
    if (absl::ToUnixSeconds(absl::Now()) / 60 != t / 60) continue;

    database::Redis& redis = svc.redis();
    const std::string minute = std::to_string(t / 60);
    // A request over the limit is counted too, so one accepted and one refused give "2". The
    // request with the wrong key would have made it 3.
    EXPECT_EQ(Get(redis, "rl:events:127.0.0.1:" + minute), "2");
    EXPECT_EQ(Get(redis, "rl:heartbeat:127.0.0.1:" + minute), "3");
    // Feedback is counted in windows of 600 seconds. Staying within one minute also means staying
    // within one such window.
    EXPECT_EQ(Get(redis, "rl:feedback:127.0.0.1:" + std::to_string(t / 600)), "2");
    // The counter outlives its 60-second window by up to a second, so it cannot expire while its
    // window is still open.
    EXPECT_GT(PTTL(redis, "rl:events:127.0.0.1:" + minute), 60000);
    EXPECT_LE(PTTL(redis, "rl:events:127.0.0.1:" + minute), 61000);
    EXPECT_GT(PTTL(redis, "rl:feedback:127.0.0.1:" + std::to_string(t / 600)), 600000);
    return;
  }
  FAIL() << "every attempt straddled a minute boundary";
}

TEST(IngestRoutesTest, EachRouteReadsItsOwnBodyLimit) {
  TestService svc;
  HttpClient& client = svc.client();
  // Fills the gap between head and tail so that the result is exactly size bytes long. The size
  // must be at least that of both together, as the unsigned subtraction would wrap.
  const auto padded = [](std::string head, std::string tail, std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The filler lands inside a JSON string, so the body stays valid at any length and only its size
  // can get it refused.
  const std::string ev_head = R"({"device_id":"d","events":[{"name":"a","props":{"p":")";
  const std::string ev_tail = R"("}}]})";
  const std::string hb_head = R"({"device_id":"d","pad":")";
  const std::string hb_tail = R"("})";
  // The limit is inclusive: 262,144 bytes pass and one more gives 413.
  Expect(client.Request("POST", "/api/v1/events", padded(ev_head, ev_tail, ingest::kEventsBodyLimit), Key()), 200, 0,
         "success", "events 262,144");
  Expect(client.Request("POST", "/api/v1/events", padded(ev_head, ev_tail, ingest::kEventsBodyLimit + 1), Key()), 413,
         413001, "body exceeds 256KB", "events 262,145");
  Expect(client.Request("POST", "/api/v1/heartbeat", padded(hb_head, hb_tail, ingest::kHeartbeatBodyLimit), Key()), 200,
         0, "success", "heartbeat 4,096");
  // The heartbeat route answers an oversized body with 400 and "invalid json", not with the 413 of
  // the other two routes.
  Expect(client.Request("POST", "/api/v1/heartbeat", padded(hb_head, hb_tail, ingest::kHeartbeatBodyLimit + 1), Key()),
         400, 400001, "invalid json", "heartbeat 4,097");
  const std::string f_head = "--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n";
  const std::string f_tail = "\r\n--b--\r\n";
  const HttpHeaders form_type = {{"Content-Type", "multipart/form-data; boundary=b"}};
  const std::string log_head =
      f_head + "hi\r\n--b\r\nContent-Disposition: form-data; name=\"log_tail\"\r\n\r\n";
  // 4 MiB lies below the 5 MB limit and 6 MiB above it. The filler of the accepted form goes into
  // log_tail, while content stays a short "hi".
  Expect(client.Request("POST", "/api/v1/feedback", padded(log_head, f_tail, 4 << 20), Key(form_type)), 200, 0,
         "success", "feedback 4 MiB");
  Expect(client.Request("POST", "/api/v1/feedback", padded(f_head, f_tail, 6 << 20), Key(form_type)), 413, 413001,
         "body exceeds 5MB", "feedback 6 MiB");
}

TEST(IngestRoutesTest, EmptyAppKeyRefusesEveryClientRequest) {
  TestService svc({.configure = [](config::Config& c) { c.ingest.app_key = ""; }});
  // No key header is sent, yet the answer is 503 and not 401: the missing configuration is
  // reported before any key is compared.
  for (const char* path : {"/api/v1/events", "/api/v1/heartbeat", "/api/v1/feedback"}) {
    Expect(svc.client().Request("POST", path, "{}"), 503, 503001, "ingest not configured", path);
  }
}

TEST(IngestRoutesTest, TrustedProxyReportsTheCountedAddress) {
  // The test client connects from loopback, which this range covers, so its X-Forwarded-For header
  // is believed.
  TestService svc({.configure = [](config::Config& c) { c.server.trusted_proxies = {"127.0.0.0/8"}; }});
  for (int attempt = 0; attempt < 3; ++attempt) {
    FlushRedis(svc.config().redis.db);
    const std::int64_t t = absl::ToUnixSeconds(absl::Now());
    Expect(svc.client().Request("POST", "/api/v1/heartbeat", R"({"device_id":"d"})",
                                Key({{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}})),
           200, 0, "success", "heartbeat");
    if (absl::ToUnixSeconds(absl::Now()) / 60 != t / 60) continue;
    EXPECT_EQ(Get(svc.redis(), "rl:heartbeat:203.0.113.9:" + std::to_string(t / 60)), "1");
    return;
  }
  FAIL() << "every attempt straddled a minute boundary";
}

}  // namespace
}  // namespace vardelle::testing
