// The operators' endpoints through the whole service on the real storage: /ready, who may read
// /metrics, and that the counters a scrape shows follow the requests that were made.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/service.h"

namespace vardelle::testing {
namespace {

using namespace std::chrono_literals;

// Only the POSTs to the client API carry this header; the GETs in these tests, /metrics and the
// admin route among them, go without it.
HttpHeaders Key() { return {{"X-App-Key", TestService::kAppKey}}; }

// The value of the series written exactly as `series` (name and labels), or nullopt.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  // The leading newline ties the match to the start of a line, so "# TYPE" lines and longer names
  // that end in the same text do not match. The trailing space stops a bare name from matching a
  // series that goes on with labels. A series on the very first line of the text would not be
  // found.
  const std::string needle = "\n" + series + " ";
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return std::nullopt;
  // The rest of the scrape follows the number, but stod stops at the first character that cannot
  // belong to it, here the line break.
  return std::stod(text.substr(at + needle.size()));
}

TEST(OpsHttpTest, ReadyAnswersWithEveryCheckAndHealthStaysAsItWas) {
  TestService svc;
  const HttpResponse ready = svc.client().Request("GET", "/ready");
  EXPECT_EQ(ready.status, 200u);
  // The whole body is compared as text, so the order of the checks and the spacing count too, and
  // an added check changes this string.
  EXPECT_EQ(ready.body, R"({"status":"ready","checks":{"admin_db":"ok","game_db":"ok","redis":"ok"}})");
  EXPECT_EQ(ready.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ready.Header("Cache-Control"), "no-store");
  const HttpResponse health = svc.client().Request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

TEST(OpsHttpTest, MetricsOnlyToAllowedAddressesAndNotThroughUntrustedProxies) {
  struct Case {
    const char* what;
    std::vector<std::string> allow;    // empty: the default
    std::vector<std::string> proxies;  // trusted_proxies
    HttpHeaders headers;
    unsigned want;
  };
  const Case cases[] = {
      {"loopback by default", {}, {}, {}, 200},
      {"an allowed range", {"127.0.0.0/8"}, {}, {}, 200},
      {"a single allowed address", {"10.0.0.1", "127.0.0.1"}, {}, {}, 200},
      {"loopback not in the list", {"10.0.0.0/8", "::1"}, {}, {}, 404},
      {"forwarded by a proxy that is not trusted", {}, {}, {{"X-Forwarded-For", "127.0.0.1"}}, 404},
      {"X-Real-IP from a proxy that is not trusted", {}, {}, {{"X-Real-IP", "127.0.0.1"}}, 404},
      {"a trusted proxy forwarding an outsider", {}, {"127.0.0.1"}, {{"X-Forwarded-For", "203.0.113.9"}}, 404},
      {"a trusted proxy forwarding an allowed client", {"10.1.0.0/16"}, {"127.0.0.1"},
       {{"X-Forwarded-For", "10.1.2.3"}}, 200},
  };
  for (const Case& c : cases) {
    // Each case starts a service of its own, because the lists are set in the configuration before
    // it runs.
    TestService svc({.configure = [&](config::Config& cfg) {
      // An empty list here means "leave the default alone", which the loopback case relies on; the
      // proxies are overwritten even when empty.
      if (!c.allow.empty()) cfg.server.metrics_allow = c.allow;
      cfg.server.trusted_proxies = c.proxies;
    }});
    const HttpResponse r = svc.client().Request("GET", "/metrics", "", c.headers);
    // The body is cut to 200 characters because a scrape served by mistake would flood the failure
    // message.
    EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body.substr(0, 200);
    if (c.want == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.what;
      EXPECT_NE(r.body.find("# TYPE vardelle_http_requests_total counter\n"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.body, "404 page not found") << c.what;
    }
  }
}

TEST(OpsHttpTest, ScrapesCountRequestsIntakeRefusalsPoolsAndTheDailyJob) {
  // With a limit of 2, the third heartbeat below gets 429 although the second was invalid: a
  // refused body uses up the allowance as well.
  TestService svc({.configure = [](config::Config& c) { c.ingest.heartbeat_per_min = 2; }});
  HttpClient& client = svc.client();
  const auto post = [&](std::string_view path, std::string body) {
    return client.Request("POST", std::string(path), std::move(body), Key()).status;
  };
  EXPECT_EQ(post("/api/v1/events", R"({"device_id":"d1","events":[{"name":"a","event_id":"e1"},{"name":"b"}]})"), 200u);
  // The same event id again: one duplicate, one new event.
  EXPECT_EQ(post("/api/v1/events", R"({"device_id":"d1","events":[{"name":"a","event_id":"e1"},{"name":"c"}]})"), 200u);
  EXPECT_EQ(post("/api/v1/events", R"({"device_id":"d1","events":[]})"), 400u);
  EXPECT_EQ(post("/api/v1/events", "not json"), 400u);
  // 300 KiB of blanks is not JSON either, so 413 instead of 400 shows that size is judged first;
  // it counts as "too_large", not "invalid".
  EXPECT_EQ(post("/api/v1/events", std::string(300 * 1024, ' ')), 413u);
  EXPECT_EQ(post("/api/v1/heartbeat", R"({"device_id":"d1"})"), 200u);
  EXPECT_EQ(post("/api/v1/heartbeat", R"({"device_id":""})"), 400u);
  EXPECT_EQ(post("/api/v1/heartbeat", R"({"device_id":"d1"})"), 429u);
  // An unknown path still answers 200 and is counted under the route "unmatched", not under its
  // own text.
  EXPECT_EQ(client.Request("GET", "/no/such/page").status, 200u);
  EXPECT_EQ(client.Request("GET", "/admin/api/auth/profile").status, 401u);

  // The daily job runs once at start, on its own thread.
  std::string text;
  // Waits about 30 seconds at most (300 times 100 ms). All the counted requests are already done,
  // so the last scrape holds them; if the job never finishes, that scrape is still checked below
  // and fails there.
  for (int i = 0; i < 300; ++i) {
    text = client.Request("GET", "/metrics").body;
    if (Sample(text, R"(vardelle_job_runs_total{job="daily",result="ok"})") == 1.0) break;
    std::this_thread::sleep_for(100ms);
  }
  struct Want {
    std::string series;
    double value;
  };
  // The figures add up from the requests above. Accepted events: 2 from the first batch and 1 from
  // the second make 3. Event requests with 4xx: 400, 400 and 413 make 3, and with the two 200s the
  // duration count is 5. Heartbeats with 4xx: one 400 and one 429.
  const Want wants[] = {
      {"vardelle_events_accepted_total", 3},
      {"vardelle_events_duplicate_total", 1},
      {R"(vardelle_event_batches_refused_total{reason="invalid"})", 2},
      {R"(vardelle_event_batches_refused_total{reason="too_large"})", 1},
      {R"(vardelle_event_batches_refused_total{reason="store_failed"})", 0},
      {"vardelle_heartbeats_accepted_total", 1},
      {R"(vardelle_heartbeats_refused_total{reason="invalid"})", 1},
      {"vardelle_feedback_stored_total", 0},
      {R"(vardelle_rate_limited_total{scope="heartbeat"})", 1},
      {R"(vardelle_rate_limited_total{scope="events"})", 0},
      {R"(vardelle_http_requests_total{route="/api/v1/events",method="POST",status="2xx"})", 2},
      {R"(vardelle_http_requests_total{route="/api/v1/events",method="POST",status="4xx"})", 3},
      {R"(vardelle_http_requests_total{route="/api/v1/heartbeat",method="POST",status="4xx"})", 2},
      {R"(vardelle_http_requests_total{route="/admin/api/auth/profile",method="GET",status="4xx"})", 1},
      {R"(vardelle_http_requests_total{route="unmatched",method="GET",status="2xx"})", 1},
      {R"(vardelle_http_request_duration_seconds_count{route="/api/v1/events",method="POST"})", 5},
      {R"(vardelle_job_runs_total{job="daily",result="ok"})", 1},
      {R"(vardelle_job_runs_total{job="daily",result="failed"})", 0},
      {R"(vardelle_job_runs_total{job="report_fold",result="failed"})", 0},
      {R"(vardelle_mysql_errors_total{pool="game_db"})", 0},
      {R"(vardelle_pool_connections_max{pool="redis"})", static_cast<double>(svc.redis().pool_size())},
      {"vardelle_redis_errors_total", 0},
  };
  for (const Want& w : wants) {
    // A missing series gives nullopt, which equals no number, so the rows that want 0 also require
    // the series to be present.
    EXPECT_EQ(Sample(text, w.series), w.value) << w.series;
  }
  // Figures that depend on the moment: present and plausible.
  EXPECT_GE(Sample(text, R"(vardelle_pool_connections_open{pool="game_db"})").value_or(-1), 1);
  // The fallback of -1 makes a missing series fail, where 0 would pass unnoticed.
  EXPECT_GE(Sample(text, R"(vardelle_pool_waits_total{pool="game_db"})").value_or(-1), 0);
  // A Unix time in seconds; the bound lies in November 2023, so zero or a mere duration fails.
  EXPECT_GT(Sample(text, R"(vardelle_job_last_success_timestamp_seconds{job="daily"})").value_or(0), 1.7e9);
  // The fold runs at start-up and then on its beat.
  EXPECT_GE(Sample(text, R"(vardelle_job_runs_total{job="report_fold",result="ok"})").value_or(0), 1);
  EXPECT_GE(Sample(text, "vardelle_report_fold_lag_seconds").value_or(-1), 0);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(Sample(text, "process_threads").value_or(0), 2);
  // Only the start of the line is matched, since the version differs from build to build.
  EXPECT_NE(text.find("\nvardelle_build_info{version=\""), std::string::npos);
  // The scrape itself is counted by the next one, under its own route.
  const std::string again = client.Request("GET", "/metrics").body;
  // At least 1, not an exact number, because the waiting loop scrapes as often as the daily job
  // makes it.
  EXPECT_GE(Sample(again, R"(vardelle_http_requests_total{route="/metrics",method="GET",status="2xx"})").value_or(0), 1);
}

}  // namespace
}  // namespace vardelle::testing
