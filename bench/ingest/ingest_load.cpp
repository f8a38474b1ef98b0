// Load generator of bench/ingest/run.sh: the same telemetry either through the service's HTTP
// endpoints or straight to MariaDB and Redis with the statements the service runs.
//
//   vardelle-bench-ingest service --config FILE --port P --kind events|events-ids|heartbeat --prefix ID
//                                 [--connections 64] [--seconds 10]
//   vardelle-bench-ingest direct  --config FILE --kind events|events-ids|heartbeat --prefix ID
//                                 [--connections 64] [--seconds 10]
//   vardelle-bench-ingest count   --config FILE --prefix ID
//
// `service` posts from N keep-alive connections (the app key from INGEST_APP_KEY); `direct`
// runs, from N threads on N pooled connections, per batch the multi-row INSERT and the device
// upsert, per heartbeat what the service sends for one: the rate limit's INCR of the loopback
// client's counter (with its EXPIRE when the window's count starts), ZADD and ZREMRANGEBYSCORE
// (in one round trip) and the two upserts, on pools sized as the service's configuration sizes
// them. `events-ids` is `events` with a new client event id (a UUID) on every
// event, so every event is stored and goes through the unique key. Device ids start with the prefix, so `count` can tell how many events of
// one run were stored. The storage settings come from the service's configuration file (and its
// environment overrides).
//
// Prints "key value" lines: requests, ok, accepted (events stored, or heartbeats answered 200),
// errors, seconds, per_second (accepted per second), p50_ms, p99_ms, devices_ok (devices with at
// least one success); `count` prints stored (events), active (devices in daily_active) and
// devices (rows of devices) of the prefix.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "absl/time/clock.h"
#include "api/middleware/ratelimit.h"
#include "config/config.h"
#include "database/mysql.h"
#include "database/redis.h"
#include "ingest/service.h"
#include "ingest/model.h"
#include "ingest/repository.h"
#include "timex/timex.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vardelle::Result;
using vardelle::Status;

constexpr std::size_t kEventsPerBatch = 20;
// Distinct devices (and pre-built bodies) per run.
constexpr std::size_t kDevices = 1024;

struct Options {
  std::string mode;
  std::string config;
  std::string kind = "events";
  std::string prefix;
  int port = 0;
  int connections = 64;
  int seconds = 10;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: vardelle-bench-ingest service|direct|count --config FILE --prefix ID "
               "[--kind events|events-ids|heartbeat] [--port P] [--connections N] [--seconds S]\n",
               why.c_str());
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  if (argc < 2) Usage("no mode");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Usage("no value for " + key);
    const std::string value = argv[i + 1];
    if (key == "--config") o.config = value;
    else if (key == "--kind") o.kind = value;
    else if (key == "--prefix") o.prefix = value;
    else if (key == "--port") o.port = std::atoi(value.c_str());
    else if (key == "--connections") o.connections = std::atoi(value.c_str());
    else if (key == "--seconds") o.seconds = std::atoi(value.c_str());
    else Usage("unknown option " + key);
  }
  if (o.mode != "service" && o.mode != "direct" && o.mode != "count") Usage("unknown mode " + o.mode);
  if (o.config.empty() || o.prefix.empty()) Usage("--config and --prefix are required");
  if (o.kind != "events" && o.kind != "events-ids" && o.kind != "heartbeat") Usage("unknown kind " + o.kind);
  if (o.mode == "service" && o.port <= 0) Usage("--port is required");
  if (o.connections < 1 || o.seconds < 1) Usage("--connections and --seconds must be positive");
  return o;
}

// One device's telemetry: the batch as rows (props already in the compact, key-sorted form the
// service stores) and as the JSON body a client sends.
struct Sample {
  std::string device_id;
  // The batch body cut where each event's id goes: events_parts[k] precedes the id of event k.
  std::vector<std::string> events_parts;
  std::string session_id;
  std::string app_version;
  std::string platform;
  std::vector<vardelle::ingest::Event> events;
  std::string events_body;
  std::string heartbeat_body;
};

std::vector<Sample> MakeSamples(const std::string& prefix) {
  static const char* kPlatforms[] = {"Android", "iOS", "Windows", "Android"};
  static const char* kVersions[] = {"1.8.3", "1.8.2", "1.9.0-beta"};
  std::vector<Sample> out;
  out.reserve(kDevices);
  const std::int64_t base_ms = absl::ToUnixMillis(absl::Now());
  for (std::size_t d = 0; d < kDevices; ++d) {
    Sample s;
    char id[64];
    std::snprintf(id, sizeof id, "%sd%05zu", prefix.c_str(), d);
    s.device_id = id;
    std::snprintf(id, sizeof id, "sess-%05zu-%08llx", d, static_cast<unsigned long long>(base_ms + d * 7919));
    s.session_id = id;
    s.app_version = kVersions[d % 3];
    s.platform = kPlatforms[d % 4];
    const std::string head = R"({"device_id":")" + s.device_id + R"(","session_id":")" + s.session_id +
                             R"(","app_version":")" + s.app_version + R"(","platform":")" + s.platform +
                             R"(","events":[)";
    std::string events;
    std::string part = head;
    for (std::size_t i = 0; i < kEventsPerBatch; ++i) {
      const std::size_t level = 1 + (d + i) % 40;
      std::string name;
      std::string props;
      switch (i % 8) {
        case 0: name = "session_start"; props = R"({"cold":true,"mem_mb":)" + std::to_string(2048 + d % 4096) + "}"; break;
        case 1: name = "level_start"; props = R"({"level":)" + std::to_string(level) + R"(,"mode":"story"})"; break;
        case 2: name = "item_pickup"; props = R"({"count":)" + std::to_string(1 + i % 5) + R"(,"item":"potion_small"})"; break;
        case 3: name = "fps_sample"; props = R"({"avg":58.5,"gpu":"Adreno 650","min":)" + std::to_string(20 + d % 30) + "}"; break;
        case 4: name = "level_end"; props = R"({"duration_ms":)" + std::to_string(30000 + (d * 131 + i) % 90000) + R"(,"level":)" + std::to_string(level) + R"(,"result":"win"})"; break;
        case 5: name = "ad_impression"; props = R"({"network":"house","placement":"level_end"})"; break;
        case 6: name = "client_error"; props = R"({"message":"NullReferenceException: Object reference not set","scene":"Forest_02"})"; break;
        default: name = "heartbeat_tick"; props = "{}"; break;
      }
      const std::int64_t ts = base_ms + static_cast<std::int64_t>(i) * 1500;
      s.events.push_back(vardelle::ingest::Event{.id = 0, .device_id = s.device_id, .session_id = s.session_id,
                                                 .app_version = s.app_version, .platform = s.platform,
                                                 .name = name, .props = props, .client_ts = ts,
                                                 .received_at = absl::Time()});
      const std::string event = R"({"name":")" + name + R"(","ts":)" + std::to_string(ts) + R"(,"props":)" + props;
      if (i > 0) events += ",";
      events += event + "}";
      if (i > 0) part += "},";
      part += event + R"(,"event_id":")";
      s.events_parts.push_back(std::move(part));
      part = "\"";
    }
    s.events_parts.push_back(part + "}]}");
    s.events_body = head + events + "]}";
    s.heartbeat_body = R"({"device_id":")" + s.device_id + R"(","session_id":")" + s.session_id +
                       R"(","app_version":")" + s.app_version + R"("})";
    out.push_back(std::move(s));
  }
  return out;
}

// A UUID-shaped id, distinct for every thread, iteration and event of one run; device ids tell
// runs apart.
std::string EventID(std::size_t thread, std::size_t iteration, std::size_t event) {
  char id[40];
  std::snprintf(id, sizeof id, "%08zx-%04zx-4%03zx-8000-%012zx", iteration & 0xffffffff, thread & 0xffff,
                event & 0xfff, (iteration * 2654435761u + thread) & 0xffffffffffff);
  return id;
}

// The batch body of `s` with an id on every event.
std::string BodyWithIDs(const Sample& s, std::size_t thread, std::size_t iteration) {
  std::string body;
  body.reserve(s.events_body.size() + kEventsPerBatch * 52);
  for (std::size_t k = 0; k < kEventsPerBatch; ++k) body.append(s.events_parts[k]).append(EventID(thread, iteration, k));
  body.append(s.events_parts[kEventsPerBatch]);
  return body;
}

struct ThreadResult {
  // Which of the kDevices devices had a successful answer.
  std::vector<bool> devices_ok = std::vector<bool>(kDevices);
  std::uint64_t requests = 0;
  std::uint64_t ok = 0;
  std::uint64_t accepted = 0;
  std::uint64_t errors = 0;
  std::vector<double> latencies_ms;
};

void Report(const std::vector<ThreadResult>& results, double seconds) {
  ThreadResult sum;
  for (const ThreadResult& r : results) {
    for (std::size_t d = 0; d < kDevices; ++d) sum.devices_ok[d] = sum.devices_ok[d] || r.devices_ok[d];
    sum.requests += r.requests;
    sum.ok += r.ok;
    sum.accepted += r.accepted;
    sum.errors += r.errors;
    sum.latencies_ms.insert(sum.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(sum.latencies_ms.begin(), sum.latencies_ms.end());
  const auto pct = [&](double p) {
    if (sum.latencies_ms.empty()) return 0.0;
    return sum.latencies_ms[std::min(sum.latencies_ms.size() - 1,
                                     static_cast<std::size_t>(p * static_cast<double>(sum.latencies_ms.size())))];
  };
  std::printf("requests %llu\nok %llu\naccepted %llu\nerrors %llu\nseconds %.3f\nper_second %.1f\n"
              "p50_ms %.2f\np99_ms %.2f\ndevices_ok %zu\n",
              static_cast<unsigned long long>(sum.requests), static_cast<unsigned long long>(sum.ok),
              static_cast<unsigned long long>(sum.accepted), static_cast<unsigned long long>(sum.errors), seconds,
              static_cast<double>(sum.accepted) / seconds, pct(0.50), pct(0.99),
              static_cast<std::size_t>(std::count(sum.devices_ok.begin(), sum.devices_ok.end(), true)));
}

// The `accepted` number of an events answer; 0 when there is none.
std::uint64_t AcceptedOf(std::string_view body) {
  constexpr std::string_view kKey = "\"accepted\":";
  const std::size_t at = body.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = at + kKey.size(); i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(body[i] - '0');
  }
  return n;
}

// Runs `work(thread, iteration, result)` on N threads until the time is over; each thread
// finishes the operation it has begun, so every answer that was sent is counted.
template <typename Work>
void RunThreads(const Options& o, Work work) {
  std::vector<ThreadResult> results(static_cast<std::size_t>(o.connections));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(o.seconds);
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      ThreadResult& r = results[static_cast<std::size_t>(t)];
      for (std::size_t i = 0; Clock::now() < end; ++i) {
        const Clock::time_point began = Clock::now();
        work(static_cast<std::size_t>(t), i, r);
        ++r.requests;
        r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  Report(results, std::chrono::duration<double>(Clock::now() - start).count());
}

std::size_t Pick(std::size_t thread, std::size_t iteration) { return (thread * 131 + iteration * 17) % kDevices; }

// One keep-alive connection per thread.
class Connection {
 public:
  explicit Connection(int port) : port_(port), socket_(io_) {}
  // Status and body of one POST; status 0 when the exchange failed (the connection is then
  // opened again for the next one).
  std::pair<unsigned, std::string> Post(const std::string& target, const std::string& key, const std::string& body) {
    beast::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
      if (ec) {
        socket_.close(ec);
        return {0, ec.message()};
      }
      socket_.set_option(tcp::no_delay(true), ec);
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-App-Key", key);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(socket_, buffer_, res, ec);
    if (ec) {
      socket_.close(ec);
      buffer_.clear();
      return {0, ec.message()};
    }
    if (!res.keep_alive()) socket_.close(ec);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  int port_;
  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

int RunService(const Options& o) {
  const char* key_env = std::getenv("INGEST_APP_KEY");
  const std::string key = key_env ? key_env : "";
  const std::vector<Sample> samples = MakeSamples(o.prefix);
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < o.connections; ++i) conns.push_back(std::make_unique<Connection>(o.port));
  const bool ids = o.kind == "events-ids";
  const bool events = o.kind == "events" || ids;
  const std::string target = events ? "/api/v1/events" : "/api/v1/heartbeat";
  RunThreads(o, [&](std::size_t t, std::size_t i, ThreadResult& r) {
    const std::size_t d = Pick(t, i);
    const Sample& s = samples[d];
    auto [status, body] =
        conns[t]->Post(target, key, ids ? BodyWithIDs(s, t, i) : events ? s.events_body : s.heartbeat_body);
    if (status != 200) {
      if (r.errors++ == 0) std::fprintf(stderr, "thread %zu: status %u %s\n", t, status, body.substr(0, 200).c_str());
      return;
    }
    r.devices_ok[d] = true;
    ++r.ok;
    r.accepted += events ? AcceptedOf(body) : 1;
  });
  return 0;
}

struct Storage {
  std::unique_ptr<vardelle::database::MySQL> db;
  std::unique_ptr<vardelle::database::Redis> redis;
};

Storage Open(const Options& o, bool with_redis) {
  Result<vardelle::config::Config> cfg = vardelle::config::Load(o.config);
  if (!cfg.ok()) Usage("config: " + cfg.error().message());
  if (Status s = vardelle::timex::Init(cfg->server.timezone); !s.ok()) Usage("timezone: " + s.error().message());
  // The pools as the service's configuration sizes them (run.sh gives the game database one
  // connection per client).
  vardelle::config::MySQLConfig db = cfg->game_db;
  if (db.max_open_conns > 0 && db.max_open_conns < o.connections) {
    std::fprintf(stderr, "game_db.max_open_conns %lld is below --connections %d\n",
                 static_cast<long long>(db.max_open_conns), o.connections);
  }
  Storage out;
  Result<std::unique_ptr<vardelle::database::MySQL>> pool = vardelle::database::MySQL::Open(db, "info");
  if (!pool.ok()) Usage("mysql: " + pool.error().message());
  out.db = std::move(*pool);
  if (with_redis) {
    Result<std::unique_ptr<vardelle::database::Redis>> redis = vardelle::database::Redis::Open(cfg->redis);
    if (!redis.ok()) Usage("redis: " + redis.error().message());
    out.redis = std::move(*redis);
  }
  return out;
}

int RunDirect(const Options& o) {
  const bool ids = o.kind == "events-ids";
  const bool events = o.kind == "events" || ids;
  Storage st = Open(o, !events);
  vardelle::ingest::Repository repo(*st.db);
  const std::vector<Sample> samples = MakeSamples(o.prefix);
  const vardelle::api::middleware::RateLimitOptions limit{.scope = "heartbeat", .window = std::chrono::seconds(60)};
  const std::string expire_seconds = std::to_string(limit.window.count() + 1);
  RunThreads(o, [&](std::size_t t, std::size_t i, ThreadResult& r) {
    const std::size_t d = Pick(t, i);
    const Sample& s = samples[d];
    const absl::Time now = vardelle::timex::Now();
    if (events) {
      std::vector<vardelle::ingest::Event> rows = s.events;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        rows[k].received_at = now;
        if (ids) rows[k].event_id = EventID(t, i, k);
      }
      Result<std::uint64_t> n = repo.InsertEvents(rows);
      if (!n.ok()) {
        if (r.errors++ == 0) std::fprintf(stderr, "insert: %s\n", n.error().message().c_str());
        return;
      }
      (void)repo.UpsertDevice(s.device_id, s.app_version, s.platform, now);
      r.devices_ok[d] = true;
      ++r.ok;
      r.accepted += *n;
      return;
    }
    // The rate limit's count, as the service's guard keeps it for a loopback client.
    const std::string key = vardelle::api::middleware::RateLimitKey(limit, "127.0.0.1", absl::Now());
    Result<vardelle::database::Reply> incr = st.redis->Command({"INCR", key});
    if (incr.ok()) {
      if (Result<std::int64_t> count = incr->AsInt(); count.ok() && *count == 1) {
        (void)st.redis->Command({"EXPIRE", key, expire_seconds});
      }
    }
    (void)vardelle::ingest::MarkOnline(*st.redis, s.device_id, absl::ToUnixSeconds(now));
    if (Status s1 = repo.UpsertDailyActive(s.device_id, vardelle::timex::DayString(now)); !s1.ok()) {
      if (r.errors++ == 0) std::fprintf(stderr, "daily_active: %s\n", s1.error().message().c_str());
      return;
    }
    (void)repo.UpsertDevice(s.device_id, s.app_version, "", now);
    r.devices_ok[d] = true;
    ++r.ok;
    ++r.accepted;
  });
  return 0;
}

int RunCount(const Options& o) {
  Storage st = Open(Options{.mode = o.mode, .config = o.config, .kind = o.kind, .prefix = o.prefix,
                            .port = 0, .connections = 1, .seconds = 1},
                    false);
  Result<std::vector<vardelle::database::Row>> rows = st.db->Query(
      "SELECT (SELECT COUNT(*) FROM events WHERE device_id LIKE CONCAT(?, '%')), "
      "(SELECT COUNT(DISTINCT device_id) FROM daily_active WHERE device_id LIKE CONCAT(?, '%')), "
      "(SELECT COUNT(*) FROM devices WHERE device_id LIKE CONCAT(?, '%'))",
      {o.prefix, o.prefix, o.prefix});
  if (!rows.ok() || rows->empty()) {
    std::fprintf(stderr, "count: %s\n", rows.ok() ? "no row" : rows.error().message().c_str());
    return 1;
  }
  std::printf("stored %lld\nactive %lld\ndevices %lld\n", static_cast<long long>((*rows)[0].Int64(0)),
              static_cast<long long>((*rows)[0].Int64(1)), static_cast<long long>((*rows)[0].Int64(2)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  if (o.mode == "service") return RunService(o);
  if (o.mode == "direct") return RunDirect(o);
  return RunCount(o);
}
