// Load driver of bench/soak/run.sh: a long mixed load on loopback, with the service's resident
// memory, descriptors and threads sampled every minute.
//
//   vardelle-bench-soak --port P --pid PID --token T --start YYYY-MM-DD --end YYYY-MM-DD
//                       [--minutes 30] [--batches 50] [--heartbeats 20] [--feedbacks 1]
//                       [--reads 1] [--connections 8] [--devices 1000] [--prefix soak]
//
// Paced, each kind on its own keep-alive connections (the app key from INGEST_APP_KEY):
//   - event batches of 20 events at --batches per second, half of them with a new `event_id` on
//     every event; one batch in ten is a resend of a batch already answered, either whole (all
//     20 must come back as duplicates) or its first 10 events beside 10 new ones (10 and 10);
//     a batch with ids that got no answer is sent again until it gets one, as a client would;
//   - heartbeats at --heartbeats per second;
//   - feedback with a PNG screenshot of 4 to 64 KiB (multipart) at --feedbacks per second;
//   - console reads with the admin token at --reads per second, in turn: the overview, the chart
//     of each type, errors, versions, gameplay, quality, the feedback list, the newest feedback
//     and its screenshot.
// Every minute prints one line "minute M rss_mib R fds F threads T events_per_s E requests N
// p99_ms P read_p99_ms Q failures X load1 L": p99_ms over the ingest requests of that minute,
// read_p99_ms over the console reads, failures the unexpected answers, load1 the machine's load
// average. At the end "key value" lines: the totals the run script compares with the database,
// the answered console reads by path ("read PATH n N p50_ms P max_ms M") and the verdict on
// memory and descriptors. Exits 1 when the service ended, an answer was unexpected or missing,
// or memory or descriptors grew.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventsPerBatch = 20;
constexpr std::size_t kResentHead = 10;  // events an old batch lends to a mixed resend
constexpr std::size_t kRecentBatches = 512;
// Beyond the service's own statement time-out: a slow report shows as its answer, not as none.
constexpr int kIoTimeoutSeconds = 120;
// A batch with ids is sent again at most this often before the run counts it as lost.
constexpr int kMaxAttempts = 20;
constexpr double kFlatTolerance = 0.10;

struct Options {
  int port = 0;
  int pid = 0;
  std::string token;
  std::string start;
  std::string end;
  int minutes = 30;
  int batches = 50;
  int heartbeats = 20;
  int feedbacks = 1;
  int reads = 1;
  int connections = 8;
  int devices = 1000;
  std::string prefix = "soak";
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: vardelle-bench-soak --port P --pid PID --token T --start DAY --end DAY [--minutes M] "
               "[--batches N] [--heartbeats N] [--feedbacks N] [--reads N] [--connections N] [--devices N] "
               "[--prefix ID]\n",
               why.c_str());
  std::exit(2);
}

int ToInt(const std::string& key, const std::string& value, int low) {
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || v < low || v > 10000000) Usage("bad value for " + key + ": " + value);
  return static_cast<int>(v);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Usage("no value for " + key);
    const std::string value = argv[++i];
    if (key == "--port") o.port = ToInt(key, value, 1);
    else if (key == "--pid") o.pid = ToInt(key, value, 1);
    else if (key == "--token") o.token = value;
    else if (key == "--start") o.start = value;
    else if (key == "--end") o.end = value;
    else if (key == "--minutes") o.minutes = ToInt(key, value, 1);
    else if (key == "--batches") o.batches = ToInt(key, value, 0);
    else if (key == "--heartbeats") o.heartbeats = ToInt(key, value, 0);
    else if (key == "--feedbacks") o.feedbacks = ToInt(key, value, 0);
    else if (key == "--reads") o.reads = ToInt(key, value, 0);
    else if (key == "--connections") o.connections = ToInt(key, value, 1);
    else if (key == "--devices") o.devices = ToInt(key, value, 1);
    else if (key == "--prefix") o.prefix = value;
    else Usage("unknown option " + key);
  }
  if (o.port == 0 || o.pid == 0 || o.token.empty() || o.start.empty() || o.end.empty()) {
    Usage("--port, --pid, --token, --start and --end are required");
  }
  return o;
}

// ---- A small blocking HTTP/1.1 client with time-outs -------------------------------------

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool close = false;
};

std::optional<Head> ParseHead(std::string_view head) {
  Head h;
  std::size_t eol = head.find("\r\n");
  const std::string_view first = head.substr(0, eol);
  if (first.size() < 12 || first.substr(0, 5) != "HTTP/") return std::nullopt;
  h.status = std::atoi(std::string(first.substr(9, 3)).c_str());
  if (h.status < 100) return std::nullopt;
  h.close = first.substr(0, 8) == "HTTP/1.0";
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "content-length")) h.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (IEquals(name, "transfer-encoding")) h.chunked = IEquals(value, "chunked");
    if (IEquals(name, "connection")) h.close = IEquals(value, "close");
  }
  return h;
}

// One keep-alive connection, opened again after any failure.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer Exchange(std::string_view request) {
    if (fd_ < 0 && !Open()) return {};
    if (!SendAll(request)) return Fail();
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return Fail();
    }
    const std::optional<Head> head = ParseHead(std::string_view(in_).substr(0, head_end));
    if (!head) return Fail();
    in_.erase(0, head_end + 4);
    Answer a;
    a.status = head->status;
    if (head->chunked) {
      if (!ReadChunked(a.body)) return Fail();
    } else if (head->length) {
      while (in_.size() < *head->length) {
        if (!ReadMore()) return Fail();
      }
      a.body = in_.substr(0, *head->length);
      in_.erase(0, *head->length);
    } else {
      while (ReadMore()) {
      }
      a.body = std::move(in_);
      in_.clear();
      Close();
    }
    if (head->close) Close();
    return a;
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval tv{.tv_sec = kIoTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }
  Answer Fail() {
    Close();
    return {};
  }
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool ReadMore() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }
  bool ReadChunked(std::string& out) {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!ReadMore()) return false;
      }
      const std::size_t size = std::strtoull(in_.substr(0, eol).c_str(), nullptr, 16);
      in_.erase(0, eol + 2);
      while (in_.size() < size + 2) {
        if (!ReadMore()) return false;
      }
      out.append(in_, 0, size);
      in_.erase(0, size + 2);
      if (size == 0) return true;  // no trailers are sent by the service
    }
  }

  int port_;
  int fd_ = -1;
  std::string in_;
};

std::string Request(std::string_view verb, std::string_view target, std::string_view headers,
                    std::string_view body) {
  std::string r;
  r.reserve(256 + body.size());
  r.append(verb).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(headers);
  if (verb == "POST") r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

// The unsigned integer after "key": in a JSON answer, or nullopt.
std::optional<std::uint64_t> JsonNumber(std::string_view body, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = body.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + needle.size();
  if (i >= body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(body[i] - '0');
  return n;
}

// ---- Counting ----------------------------------------------------------------------------

enum class Kind { kIngest, kRead };

// What one minute saw; swapped out by the sampler at each minute's end.
struct MinuteTally {
  std::vector<double> ingest_ms;
  std::vector<double> read_ms;
  std::uint64_t accepted = 0;
  std::uint64_t failures = 0;
};

// The run's totals, compared with the database by the run script.
struct Totals {
  std::uint64_t plain_batches = 0;       // answered 200, without ids
  std::uint64_t plain_accepted = 0;
  std::uint64_t id_batches = 0;          // new batches with ids, answered 200
  std::uint64_t id_events = 0;           // distinct ids in them
  std::uint64_t id_accepted = 0;
  std::uint64_t id_retries = 0;          // sends again after no answer
  std::uint64_t resent_whole = 0;
  std::uint64_t resent_mixed = 0;
  std::uint64_t resent_accepted = 0;
  std::uint64_t resent_wrong = 0;        // a resend answered other than expected
  std::uint64_t accepted = 0;            // sum of every `accepted`
  std::uint64_t duplicates = 0;          // sum of every `duplicates`
  std::uint64_t heartbeats = 0;
  std::uint64_t feedbacks = 0;
  std::uint64_t screenshots_read = 0;
  std::uint64_t reads = 0;
  std::uint64_t lost = 0;                // requests without an answer that were not sent again
  std::map<std::string, std::uint64_t> unexpected;  // "what status" -> count
  std::map<std::string, std::vector<double>> read_ms;  // console path -> latencies
};

class Tally {
 public:
  void Record(Kind kind, double ms) {
    std::lock_guard lock(mu_);
    (kind == Kind::kIngest ? minute_.ingest_ms : minute_.read_ms).push_back(ms);
  }
  void Accepted(std::uint64_t n) {
    std::lock_guard lock(mu_);
    minute_.accepted += n;
  }
  void Unexpected(const std::string& what, const std::string& body) {
    std::lock_guard lock(mu_);
    ++minute_.failures;
    if (totals_.unexpected[what]++ < 3) {
      std::fprintf(stderr, "soak: unexpected answer %s: %.200s\n", what.c_str(), body.c_str());
    }
  }
  template <typename F>
  void Update(F f) {
    std::lock_guard lock(mu_);
    f(totals_);
  }
  MinuteTally TakeMinute() {
    std::lock_guard lock(mu_);
    MinuteTally m = std::move(minute_);
    minute_ = {};
    return m;
  }
  Totals TotalsNow() {
    std::lock_guard lock(mu_);
    return totals_;
  }

 private:
  std::mutex mu_;
  MinuteTally minute_;
  Totals totals_;
};

double P99(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))];
}

// ---- The service's process ---------------------------------------------------------------

struct ProcessSample {
  double load1 = 0;  // the machine's, for the reader of the table
  double rss_mib = 0;
  long fds = 0;
  long threads = 0;
};

std::optional<ProcessSample> SampleProcess(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessSample s;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++s.fds;
  }
  ::closedir(dir);
  std::ifstream loadavg("/proc/loadavg");
  loadavg >> s.load1;
  return s;
}

// ---- The load ----------------------------------------------------------------------------

class Stop {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Sleeps until `t`; false when the run ended meanwhile.
  bool SleepUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, t, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Calls `step` `rate` times per second, spread over `threads` threads each with its own
// connection. A thread that falls more than a second behind skips ahead instead of bursting.
void Paced(std::vector<std::thread>& out, Stop& stop, int port, int rate, int threads,
           std::function<void(std::size_t thread, std::uint64_t k, Client&)> step) {
  if (rate <= 0) return;
  threads = std::min(threads, rate);
  for (int t = 0; t < threads; ++t) {
    out.emplace_back([&stop, port, rate, threads, t, step] {
      Client client(port);
      const auto interval = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(threads) / rate));
      // Threads start spread over one interval.
      Clock::time_point next = Clock::now() + interval * t / threads;
      for (std::uint64_t k = 0; stop.SleepUntil(next); ++k) {
        step(static_cast<std::size_t>(t), k, client);
        next += interval;
        const Clock::time_point now = Clock::now();
        if (next < now - std::chrono::seconds(1)) next = now;
      }
    });
  }
}

double Since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One event of a batch, as JSON; `id` empty for none.
std::string EventJson(std::size_t i, long long ts, const std::string& id, std::uint64_t seq) {
  static const char* kNames[] = {"session_start", "level_start", "item_pickup", "fps_sample",
                                 "level_end",     "ad_impression", "client_error", "heartbeat_tick"};
  const std::string lv = std::to_string(1 + seq % 30);
  const std::string props[] = {
      R"({"cold":true,"mem_mb":3072})",
      R"({"level":)" + lv + R"(,"mode":"story"})",
      R"({"count":2,"item":"potion_small"})",
      R"({"avg":)" + std::to_string(30 + seq % 31) + R"(.5,"gpu":"Adreno 650","min":21,"mem_mb":4096})",
      R"({"duration_ms":)" + std::to_string(20000 + seq % 50000) + R"(,"level":)" + lv + R"(,"result":")" +
          (seq % 3 == 0 ? "lose" : "win") + R"("})",
      R"({"network":"house","placement":"level_end"})",
      R"({"fp":"fp)" + std::to_string(seq % 17) +
          R"(","type":"NullReferenceException","msg":"Object reference not set","scene":"Forest_02"})",
      "{}"};
  std::string e = std::string(R"({"name":")") + kNames[i % 8] + R"(","ts":)" + std::to_string(ts);
  if (!id.empty()) e += R"(,"event_id":")" + id + '"';
  e += R"(,"props":)" + props[i % 8] + "}";
  return e;
}

std::string BatchBody(const std::string& device, const std::vector<std::string>& events) {
  std::string body = R"({"device_id":")" + device + R"(","session_id":"s-)" + device +
                     R"(","app_version":"2.4.1","platform":"Android","events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body += ',';
    body += events[i];
  }
  return body + "]}";
}

// A batch with ids that was answered 200: what a resend may repeat.
struct SentBatch {
  std::string device;
  std::vector<std::string> events;
};

class Load {
 public:
  Load(const Options& o, Tally& tally) : o_(o), tally_(tally) {
    const char* key = std::getenv("INGEST_APP_KEY");
    key_header_ = std::string("X-App-Key: ") + (key ? key : "") + "\r\n";
    auth_header_ = "Authorization: Bearer " + o.token + "\r\n";
  }

  void Start(std::vector<std::thread>& threads, Stop& stop) {
    Paced(threads, stop, o_.port, o_.batches, o_.connections,
          [this](std::size_t t, std::uint64_t k, Client& c) { Batch(t, k, c); });
    Paced(threads, stop, o_.port, o_.heartbeats, 2,
          [this](std::size_t t, std::uint64_t k, Client& c) { Heartbeat(t, k, c); });
    Paced(threads, stop, o_.port, o_.feedbacks, 1,
          [this](std::size_t t, std::uint64_t k, Client& c) { Feedback(t, k, c); });
    Paced(threads, stop, o_.port, o_.reads, 2,
          [this](std::size_t t, std::uint64_t k, Client& c) { Read(t, k, c); });
  }

 private:
  std::string Device(std::uint64_t n) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-d%05llu", o_.prefix.c_str(),
                  static_cast<unsigned long long>(n % static_cast<std::uint64_t>(o_.devices)));
    return buf;
  }

  // Sends `request`; answers 200 are returned, anything else is counted as unexpected (and as
  // lost when there was no answer).
  std::optional<Answer> Send(Client& c, const std::string& request, Kind kind, const char* what) {
    const Clock::time_point began = Clock::now();
    Answer a = c.Exchange(request);
    tally_.Record(kind, Since(began));
    if (a.status == 200) return a;
    if (a.status == 0) tally_.Update([](Totals& t) { ++t.lost; });
    tally_.Unexpected(std::string(what) + " " + std::to_string(a.status), a.body);
    return std::nullopt;
  }

  void Batch(std::size_t thread, std::uint64_t k, Client& c) {
    const std::uint64_t seq = k * 64 + thread;
    const long long ts = NowMs();
    // One in ten: a resend of an answered batch with ids (whole, or half of it beside new ones).
    if (k % 10 == 9) {
      std::optional<SentBatch> old;
      {
        std::lock_guard lock(recent_mu_);
        if (!recent_.empty()) old = recent_[(seq * 2654435761u) % recent_.size()];
      }
      if (old) {
        const bool whole = (k / 10) % 2 == 0;
        std::vector<std::string> events = old->events;
        std::size_t fresh = 0;
        if (!whole) {
          events.resize(kResentHead);
          for (std::size_t i = kResentHead; i < kEventsPerBatch; ++i, ++fresh) {
            events.push_back(EventJson(i, ts, NewId(thread), seq));
          }
        }
        const std::string request = Request("POST", "/api/v1/events", key_header_, BatchBody(old->device, events));
        const std::optional<Answer> a = SendUntilAnswered(c, request);
        if (!a) return;
        const std::uint64_t accepted = JsonNumber(a->body, "accepted").value_or(~0ull);
        const std::uint64_t duplicates = JsonNumber(a->body, "duplicates").value_or(~0ull);
        const bool right = accepted == fresh && duplicates == events.size() - fresh;
        if (!right) tally_.Unexpected(whole ? "resend-whole" : "resend-mixed", a->body);
        tally_.Accepted(right ? accepted : 0);
        tally_.Update([&](Totals& t) {
          ++(whole ? t.resent_whole : t.resent_mixed);
          if (!right) {
            ++t.resent_wrong;
            return;
          }
          t.resent_accepted += accepted;
          t.id_events += fresh;
          t.accepted += accepted;
          t.duplicates += duplicates;
        });
        return;
      }
    }
    const bool with_ids = k % 2 == 0;
    SentBatch batch{.device = Device(seq * 7 + k), .events = {}};
    for (std::size_t i = 0; i < kEventsPerBatch; ++i) {
      batch.events.push_back(EventJson(i, ts + static_cast<long long>(i) * 250, with_ids ? NewId(thread) : "", seq));
    }
    const std::string request = Request("POST", "/api/v1/events", key_header_, BatchBody(batch.device, batch.events));
    if (!with_ids) {
      const std::optional<Answer> a = Send(c, request, Kind::kIngest, "events");
      if (!a) return;
      const std::uint64_t accepted = JsonNumber(a->body, "accepted").value_or(0);
      if (accepted != kEventsPerBatch) tally_.Unexpected("events-accepted", a->body);
      tally_.Accepted(accepted);
      tally_.Update([&](Totals& t) {
        ++t.plain_batches;
        t.plain_accepted += accepted;
        t.accepted += accepted;
        t.duplicates += JsonNumber(a->body, "duplicates").value_or(0);
      });
      return;
    }
    const std::optional<Answer> a = SendUntilAnswered(c, request);
    if (!a) return;
    // A send again after a lost answer may find some or all of the batch stored already.
    const std::uint64_t accepted = JsonNumber(a->body, "accepted").value_or(0);
    const std::uint64_t duplicates = JsonNumber(a->body, "duplicates").value_or(0);
    if (accepted + duplicates != kEventsPerBatch) tally_.Unexpected("events-ids-accepted", a->body);
    tally_.Accepted(accepted);
    tally_.Update([&](Totals& t) {
      ++t.id_batches;
      t.id_events += kEventsPerBatch;
      t.id_accepted += accepted;
      t.accepted += accepted;
      t.duplicates += duplicates;
    });
    std::lock_guard lock(recent_mu_);
    if (recent_.size() == kRecentBatches) recent_.pop_front();
    recent_.push_back(std::move(batch));
  }

  // A batch with ids is sent again after no answer or a failure of the service, until it is
  // answered 200: nothing can be stored twice.
  std::optional<Answer> SendUntilAnswered(Client& c, const std::string& request) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (attempt > 0) {
        tally_.Update([](Totals& t) { ++t.id_retries; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
      }
      const Clock::time_point began = Clock::now();
      Answer a = c.Exchange(request);
      tally_.Record(Kind::kIngest, Since(began));
      if (a.status == 200) return a;
      tally_.Unexpected("events-ids " + std::to_string(a.status), a.body);
      if (a.status != 0 && a.status < 500) return std::nullopt;  // refused: sending again cannot help
    }
    tally_.Update([](Totals& t) { ++t.lost; });
    return std::nullopt;
  }

  std::string NewId(std::size_t thread) {
    const std::uint64_t n = next_id_.fetch_add(1);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s-%zu-%010llu", o_.prefix.c_str(), thread, static_cast<unsigned long long>(n));
    return buf;
  }

  void Heartbeat(std::size_t thread, std::uint64_t k, Client& c) {
    const std::string body = R"({"device_id":")" + Device(k * 2 + thread) + R"(","session_id":"hb","app_version":"2.4.1"})";
    if (Send(c, Request("POST", "/api/v1/heartbeat", key_header_, body), Kind::kIngest, "heartbeat")) {
      tally_.Update([](Totals& t) { ++t.heartbeats; });
    }
  }

  void Feedback(std::size_t, std::uint64_t k, Client& c) {
    static const std::string boundary = "----soakboundary4QxW9yTbX2";
    std::mt19937_64 rng(k * 977 + 1);
    const std::size_t png_bytes = 4096 + rng() % (60 * 1024);
    std::string png = "\x89PNG\r\n\x1a\n";
    png.reserve(png_bytes);
    while (png.size() < png_bytes) png.push_back(static_cast<char>(rng() & 0xff));
    const auto field = [&](const char* name, const std::string& value) {
      return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    std::string body = field("device_id", Device(k * 13)) + field("content", "Soak feedback " + std::to_string(k)) +
                       field("category", k % 2 ? "bug" : "suggestion") + field("app_version", "2.4.1") +
                       field("platform", "Android") + field("log_tail", "line one\nline two") + "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"shot.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n" +
                       png + "\r\n--" + boundary + "--\r\n";
    const std::string headers = key_header_ + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    const std::optional<Answer> a = Send(c, Request("POST", "/api/v1/feedback", headers, body), Kind::kIngest, "feedback");
    if (!a) return;
    const std::optional<std::uint64_t> id = JsonNumber(a->body, "id");
    if (!id) tally_.Unexpected("feedback-id", a->body);
    tally_.Update([](Totals& t) { ++t.feedbacks; });
    if (id) newest_feedback_.store(*id);
  }

  void Read(std::size_t, std::uint64_t, Client& c) {
    const std::string days = "start=" + o_.start + "&end=" + o_.end;
    const std::uint64_t newest = newest_feedback_.load();
    std::vector<std::string> targets = {
        "/admin/api/dashboard/overview",
        "/admin/api/dashboard/chart?type=new_devices&" + days,
        "/admin/api/dashboard/chart?type=events&" + days,
        "/admin/api/dashboard/chart?type=active_devices&" + days,
        "/admin/api/dashboard/errors?days=7",
        "/admin/api/dashboard/versions",
        "/admin/api/dashboard/gameplay?days=7",
        "/admin/api/dashboard/quality?days=7",
        "/admin/api/feedbacks?page=1&page_size=20",
    };
    if (newest > 0) {
      targets.push_back("/admin/api/feedbacks/" + std::to_string(newest));
      targets.push_back("/admin/api/feedbacks/" + std::to_string(newest) + "/screenshot");
    }
    const std::uint64_t turn = read_turn_.fetch_add(1);
    const std::string& target = targets[turn % targets.size()];
    const Clock::time_point began = Clock::now();
    const std::optional<Answer> a = Send(c, Request("GET", target, auth_header_, ""), Kind::kRead, "read");
    const double ms = Since(began);
    if (!a) return;
    const bool screenshot = target.ends_with("/screenshot");
    if (screenshot ? a->body.rfind("\x89PNG", 0) != 0 : a->body.find("\"code\":0") == std::string::npos) {
      tally_.Unexpected("read-body " + target, a->body);
    }
    tally_.Update([&](Totals& t) {
      ++t.reads;
      t.read_ms[target.substr(0, target.find('?'))].push_back(ms);
      if (screenshot) ++t.screenshots_read;
    });
  }

  const Options& o_;
  Tally& tally_;
  std::string key_header_;
  std::string auth_header_;
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<std::uint64_t> newest_feedback_{0};
  std::atomic<std::uint64_t> read_turn_{0};
  std::mutex recent_mu_;
  std::deque<SentBatch> recent_;
};

// ---- The verdict -------------------------------------------------------------------------

// Memory and descriptors are flat when each of the last third's samples is within 10 % of the
// sample at the end of the first third (for 30 minutes: the last 10 against the 10th).
struct Flat {
  int reference_minute = 0;
  int first_checked = 0;
  double worst_rss = 0;  // largest relative distance
  double worst_fds = 0;
  bool ok = true;
};

Flat Judge(const std::vector<ProcessSample>& samples) {
  Flat f;
  const int n = static_cast<int>(samples.size());
  if (n == 0) return {.ok = false};
  const int third = std::max(1, n / 3);
  f.reference_minute = third;
  f.first_checked = n - third + 1;
  const ProcessSample& ref = samples[static_cast<std::size_t>(third - 1)];
  for (int m = f.first_checked; m <= n; ++m) {
    const ProcessSample& s = samples[static_cast<std::size_t>(m - 1)];
    f.worst_rss = std::max(f.worst_rss, std::fabs(s.rss_mib - ref.rss_mib) / std::max(ref.rss_mib, 1.0));
    f.worst_fds = std::max(f.worst_fds, std::fabs(static_cast<double>(s.fds - ref.fds)) /
                                            std::max(static_cast<double>(ref.fds), 1.0));
  }
  f.ok = f.worst_rss <= kFlatTolerance && f.worst_fds <= kFlatTolerance;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  Tally tally;
  Stop stop;
  Load load(o, tally);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  load.Start(threads, stop);

  std::vector<ProcessSample> samples;
  bool ended = false;
  for (int m = 1; m <= o.minutes; ++m) {
    std::this_thread::sleep_until(start + std::chrono::minutes(m));
    MinuteTally minute = tally.TakeMinute();
    const std::optional<ProcessSample> s = SampleProcess(o.pid);
    if (!s) {
      std::fprintf(stderr, "soak: the service (pid %d) ended in minute %d\n", o.pid, m);
      ended = true;
      break;
    }
    samples.push_back(*s);
    std::printf("minute %d rss_mib %.1f fds %ld threads %ld events_per_s %.1f requests %zu p99_ms %.2f "
                "read_p99_ms %.2f failures %llu load1 %.2f\n",
                m, s->rss_mib, s->fds, s->threads, static_cast<double>(minute.accepted) / 60.0,
                minute.ingest_ms.size() + minute.read_ms.size(), P99(minute.ingest_ms), P99(minute.read_ms),
                static_cast<unsigned long long>(minute.failures), s->load1);
    std::fflush(stdout);
  }
  stop.Set();
  for (std::thread& t : threads) t.join();

  const Totals t = tally.TotalsNow();
  std::uint64_t unexpected = 0;
  std::string kinds;
  for (const auto& [what, n] : t.unexpected) {
    unexpected += n;
    if (!kinds.empty()) kinds += ',';
    for (char ch : what) kinds += ch == ' ' ? ':' : ch;
    kinds += '=' + std::to_string(n);
  }
  const Flat flat = Judge(samples);
  std::printf("plain_batches %llu\nplain_accepted %llu\nid_batches %llu\nid_events %llu\nid_accepted %llu\n"
              "id_retries %llu\nresent_whole %llu\nresent_mixed %llu\nresent_accepted %llu\nresent_wrong %llu\n"
              "accepted %llu\nduplicates %llu\nheartbeats %llu\nfeedbacks %llu\nreads %llu\nscreenshots_read %llu\n"
              "lost %llu\nunexpected %llu\nunexpected_kinds %s\n",
              static_cast<unsigned long long>(t.plain_batches), static_cast<unsigned long long>(t.plain_accepted),
              static_cast<unsigned long long>(t.id_batches), static_cast<unsigned long long>(t.id_events),
              static_cast<unsigned long long>(t.id_accepted), static_cast<unsigned long long>(t.id_retries),
              static_cast<unsigned long long>(t.resent_whole), static_cast<unsigned long long>(t.resent_mixed),
              static_cast<unsigned long long>(t.resent_accepted), static_cast<unsigned long long>(t.resent_wrong),
              static_cast<unsigned long long>(t.accepted), static_cast<unsigned long long>(t.duplicates),
              static_cast<unsigned long long>(t.heartbeats), static_cast<unsigned long long>(t.feedbacks),
              static_cast<unsigned long long>(t.reads), static_cast<unsigned long long>(t.screenshots_read),
              static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(unexpected),
              kinds.empty() ? "-" : kinds.c_str());
  // Answered reads only, by path (an id in the path reads as :id).
  std::map<std::string, std::vector<double>> by_path;
  for (const auto& [path, ms] : t.read_ms) {
    std::string key = path;
    if (const std::size_t at = key.find("/feedbacks/"); at != std::string::npos) {
      const std::size_t end = key.find('/', at + 11);
      key.replace(at + 11, end == std::string::npos ? std::string::npos : end - at - 11, ":id");
    }
    by_path[key].insert(by_path[key].end(), ms.begin(), ms.end());
  }
  for (auto& [path, ms] : by_path) {
    std::sort(ms.begin(), ms.end());
    std::printf("read %s n %zu p50_ms %.1f max_ms %.1f\n", path.c_str(), ms.size(), ms[ms.size() / 2], ms.back());
  }
  std::printf("minutes %zu\nflat_reference_minute %d\nflat_from_minute %d\nflat_rss_worst_pct %.1f\n"
              "flat_fds_worst_pct %.1f\nflat %s\nservice_ended %s\n",
              samples.size(), flat.reference_minute, flat.first_checked, 100 * flat.worst_rss, 100 * flat.worst_fds,
              flat.ok ? "yes" : "no", ended ? "yes" : "no");
  return ended || !flat.ok || unexpected > 0 || t.lost > 0 ? 1 : 0;
}
