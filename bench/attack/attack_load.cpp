// Load generator of bench/attack/run.sh: the ingest load whose rate is measured, and the
// attacks run beside it. Loopback only; every mode stops by itself after --seconds.
//
//   vardelle-bench-attack ingest   --port P --prefix ID [--connections 16] [--seconds 8]
//   vardelle-bench-attack heads    --port P [--connections 400] [--head-kb 1024] [--seconds 8]
//   vardelle-bench-attack login    --port P --rate R (--phone PHONE | --many) [--connections 32]
//                                  [--seconds 8]
//   vardelle-bench-attack overview --port P --token T [--connections 16] [--seconds 8]
//
// `ingest` posts batches of 20 events (the app key from INGEST_APP_KEY) from N keep-alive
// connections, on device ids that start with the prefix. `heads` opens N connections, sends on
// each the head of a 5 MiB feedback upload without an app key (the request head and the first
// --head-kb KiB of the body), then sends nothing more and closes them when the time is over.
// `login` posts wrong passwords at R per second, either for one phone from this address or, with
// --many, for a new unknown phone each time with a new X-Forwarded-For address. `overview` asks
// for the dashboard overview with a new `version` each time, so that no answer can come from a
// cache.
//
// Prints "key value" lines: requests, ok (answered 200), accepted (events stored, `ingest`
// only), errors (no answer: refused, reset, timed out), seconds, per_second (accepted events per
// second for `ingest`, requests per second otherwise), p50_ms, p99_ms, statuses (e.g.
// "200:31,429:4"); `heads` prints opened, head_sent, bytes_sent, answered, closed_by_server and
// statuses instead. Any answer, 429 included, counts as an answer and not as an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventsPerBatch = 20;
constexpr std::size_t kDevices = 256;
// The declared size of the feedback upload of `heads`: the route's whole body limit.
constexpr std::size_t kUploadBytes = 5 * 1024 * 1024;
// No exchange waits longer for the server; a frozen dependency shows as slow answers, not as a
// hung benchmark.
constexpr int kIoTimeoutSeconds = 20;

struct Options {
  std::string mode;
  int port = 0;
  int connections = 0;
  int seconds = 8;
  std::string prefix;
  int head_kb = 1024;
  double rate = 0;
  std::string phone;
  bool many = false;
  std::string token;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: vardelle-bench-attack ingest|heads|login|overview --port P [--seconds S] "
               "[--connections N] [--prefix ID] [--head-kb K] [--rate R] [--phone PHONE] [--many] "
               "[--token T]\n",
               why.c_str());
  std::exit(2);
}

int ToInt(const std::string& key, const std::string& value) {
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || v < 1 || v > 1000000) Usage("bad value for " + key + ": " + value);
  return static_cast<int>(v);
}

Options ParseArgs(int argc, char** argv) {
  if (argc < 2) Usage("no mode");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--many") {
      o.many = true;
      continue;
    }
    if (i + 1 >= argc) Usage("no value for " + key);
    const std::string value = argv[++i];
    if (key == "--port") o.port = ToInt(key, value);
    else if (key == "--connections") o.connections = ToInt(key, value);
    else if (key == "--seconds") o.seconds = ToInt(key, value);
    else if (key == "--prefix") o.prefix = value;
    else if (key == "--head-kb") o.head_kb = ToInt(key, value);
    else if (key == "--rate") o.rate = ToInt(key, value);
    else if (key == "--phone") o.phone = value;
    else if (key == "--token") o.token = value;
    else Usage("unknown option " + key);
  }
  if (o.port <= 0) Usage("--port is required");
  if (o.mode == "ingest") {
    if (o.prefix.empty()) Usage("--prefix is required");
    if (o.connections == 0) o.connections = 16;
  } else if (o.mode == "heads") {
    if (o.connections == 0) o.connections = 400;
    if (static_cast<std::size_t>(o.head_kb) * 1024 > kUploadBytes) Usage("--head-kb exceeds the upload");
  } else if (o.mode == "login") {
    if (o.rate <= 0) Usage("--rate is required");
    if (o.phone.empty() == !o.many) Usage("give either --phone or --many");
    if (o.connections == 0) o.connections = 32;
  } else if (o.mode == "overview") {
    if (o.token.empty()) Usage("--token is required");
    if (o.connections == 0) o.connections = 16;
  } else {
    Usage("unknown mode " + o.mode);
  }
  return o;
}

// ---- A small blocking HTTP/1.1 client with time-outs -------------------------------------

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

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

// The status, the Content-Length (nullopt without one) and whether the server closes, parsed
// from a response head (without the blank line).
struct Head {
  int status = 0;
  std::optional<std::size_t> length;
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

  Answer Exchange(const std::string& request) {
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
    if (head->length) {
      while (in_.size() < *head->length) {
        if (!ReadMore()) return Fail();
      }
      a.body = in_.substr(0, *head->length);
      in_.erase(0, *head->length);
    } else {
      // No length: the body runs to the end of the connection.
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
    fd_ = ConnectLoopback(port_);
    if (fd_ < 0) return false;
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

  int port_;
  int fd_ = -1;
  std::string in_;
};

// ---- Counting ----------------------------------------------------------------------------

struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t ok = 0;
  std::uint64_t accepted = 0;
  std::uint64_t errors = 0;
  std::map<int, std::uint64_t> statuses;
  std::vector<double> latencies_ms;

  void Add(const Tally& t) {
    requests += t.requests;
    ok += t.ok;
    accepted += t.accepted;
    errors += t.errors;
    for (const auto& [s, n] : t.statuses) statuses[s] += n;
    latencies_ms.insert(latencies_ms.end(), t.latencies_ms.begin(), t.latencies_ms.end());
  }
};

std::string StatusList(const std::map<int, std::uint64_t>& statuses) {
  std::string out;
  for (const auto& [s, n] : statuses) {
    if (!out.empty()) out += ',';
    out += std::to_string(s) + ':' + std::to_string(n);
  }
  return out.empty() ? "-" : out;
}

void Report(std::vector<Tally>& tallies, double seconds, bool rate_of_accepted) {
  Tally sum;
  for (const Tally& t : tallies) sum.Add(t);
  std::sort(sum.latencies_ms.begin(), sum.latencies_ms.end());
  const auto pct = [&](double p) {
    if (sum.latencies_ms.empty()) return 0.0;
    return sum.latencies_ms[std::min(sum.latencies_ms.size() - 1,
                                     static_cast<std::size_t>(p * static_cast<double>(sum.latencies_ms.size())))];
  };
  const double count = static_cast<double>(rate_of_accepted ? sum.accepted : sum.requests);
  std::printf("requests %llu\nok %llu\naccepted %llu\nerrors %llu\nseconds %.3f\nper_second %.1f\n"
              "p50_ms %.2f\np99_ms %.2f\nstatuses %s\n",
              static_cast<unsigned long long>(sum.requests), static_cast<unsigned long long>(sum.ok),
              static_cast<unsigned long long>(sum.accepted), static_cast<unsigned long long>(sum.errors), seconds,
              seconds > 0 ? count / seconds : 0.0, pct(0.50), pct(0.99), StatusList(sum.statuses).c_str());
}

// Runs `work(thread, client, start, end, began)` on N threads until it returns nullopt or the
// time is over; each thread finishes the exchange it has begun, so every answer that was sent
// is counted. The latency runs from `began`, which paced work moves past its wait.
template <typename Work>
void RunThreads(const Options& o, bool rate_of_accepted, Work work) {
  std::vector<Tally> tallies(static_cast<std::size_t>(o.connections));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(o.seconds);
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      Client client(o.port);
      Tally& tally = tallies[static_cast<std::size_t>(t)];
      while (Clock::now() < end) {
        Clock::time_point began = Clock::now();
        std::optional<Answer> a = work(static_cast<std::size_t>(t), client, start, end, began);
        if (!a) break;
        ++tally.requests;
        tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (a->status == 0) {
          // Keeps a refused connection from spinning.
          if (tally.errors++ == 0) std::fprintf(stderr, "thread %d: no answer\n", t);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        ++tally.statuses[a->status];
        if (a->status == 200) {
          ++tally.ok;
          tally.accepted += [&] {
            constexpr std::string_view kKey = "\"accepted\":";
            const std::size_t at = a->body.find(kKey);
            std::uint64_t n = 0;
            for (std::size_t i = at == std::string::npos ? a->body.size() : at + kKey.size();
                 i < a->body.size() && a->body[i] >= '0' && a->body[i] <= '9'; ++i) {
              n = n * 10 + static_cast<std::uint64_t>(a->body[i] - '0');
            }
            return n;
          }();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  Report(tallies, std::chrono::duration<double>(Clock::now() - start).count(), rate_of_accepted);
}

std::string Post(std::string_view target, std::string_view extra_headers, std::string_view body) {
  std::string r;
  r.reserve(256 + body.size());
  r.append("POST ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n");
  r.append(extra_headers);
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return r;
}

// ---- Modes -------------------------------------------------------------------------------

// One request per device, built once: a realistic batch of 20 events.
std::vector<std::string> IngestRequests(const std::string& prefix, const std::string& key) {
  static const char* kNames[] = {"session_start", "level_start", "item_pickup", "fps_sample",
                                 "level_end",     "ad_impression", "client_error", "heartbeat_tick"};
  static const char* kProps[] = {R"({"cold":true,"mem_mb":3072})",
                                 R"({"level":7,"mode":"story"})",
                                 R"({"count":2,"item":"potion_small"})",
                                 R"({"avg":58.5,"gpu":"Adreno 650","min":31})",
                                 R"({"duration_ms":61234,"level":7,"result":"win"})",
                                 R"({"network":"house","placement":"level_end"})",
                                 R"({"message":"NullReferenceException: Object reference not set","scene":"Forest_02"})",
                                 "{}"};
  const std::string headers = "X-App-Key: " + key + "\r\n";
  const long long base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  std::vector<std::string> out;
  for (std::size_t d = 0; d < kDevices; ++d) {
    char id[96];
    std::snprintf(id, sizeof id, "%sd%04zu", prefix.c_str(), d);
    std::string body = std::string(R"({"device_id":")") + id + R"(","session_id":"sess-)" + std::to_string(d) +
                       R"(","app_version":"1.8.3","platform":"Android","events":[)";
    for (std::size_t i = 0; i < kEventsPerBatch; ++i) {
      if (i > 0) body += ',';
      body += std::string(R"({"name":")") + kNames[i % 8] + R"(","ts":)" +
              std::to_string(base_ms + static_cast<long long>(i) * 1500) + R"(,"props":)" + kProps[i % 8] + "}";
    }
    body += "]}";
    out.push_back(Post("/api/v1/events", headers, body));
  }
  return out;
}

int RunIngest(const Options& o) {
  const char* key = std::getenv("INGEST_APP_KEY");
  const std::vector<std::string> requests = IngestRequests(o.prefix, key ? key : "");
  std::vector<std::size_t> next(static_cast<std::size_t>(o.connections));
  RunThreads(o, true, [&](std::size_t t, Client& c, Clock::time_point, Clock::time_point,
                                             Clock::time_point&) -> std::optional<Answer> {
    const std::size_t d = (t * 37 + next[t]++ * 11) % kDevices;
    return c.Exchange(requests[d]);
  });
  return 0;
}

// Paced: request k is due at start + k / rate; a thread takes the next due request, so the rate
// holds as long as enough connections are free.
int RunLogin(const Options& o) {
  std::atomic<std::uint64_t> ticket{0};
  RunThreads(o, false, [&](std::size_t, Client& c, Clock::time_point start, Clock::time_point end,
                           Clock::time_point& began) -> std::optional<Answer> {
    const std::uint64_t k = ticket.fetch_add(1);
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(k) / o.rate));
    if (due >= end) return std::nullopt;
    std::this_thread::sleep_until(due);
    began = Clock::now();
    std::string phone = o.phone;
    std::string headers;
    if (o.many) {
      // Distinct numbers and addresses from one counter; 139 numbers are unlikely to exist here.
      char buf[64];
      std::snprintf(buf, sizeof buf, "139%08llu", static_cast<unsigned long long>((k * 7919 + 12345) % 100000000));
      phone = buf;
      std::snprintf(buf, sizeof buf, "X-Forwarded-For: 10.%u.%u.%u\r\n", static_cast<unsigned>((k >> 16) & 255),
                    static_cast<unsigned>((k >> 8) & 255), static_cast<unsigned>(k & 255));
      headers = buf;
    }
    const std::string body = R"({"phone":")" + phone + R"(","password":"Wrong)" + std::to_string(k) + R"(pw"})";
    return c.Exchange(Post("/admin/api/auth/login", headers, body));
  });
  return 0;
}

int RunOverview(const Options& o) {
  std::atomic<std::uint64_t> counter{0};
  const std::string auth = "Authorization: Bearer " + o.token + "\r\n";
  RunThreads(o, false, [&](std::size_t, Client& c, Clock::time_point, Clock::time_point,
                                             Clock::time_point&) -> std::optional<Answer> {
    const std::uint64_t k = counter.fetch_add(1);
    const std::string req = "GET /admin/api/dashboard/overview?version=atk" + std::to_string(k) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    return c.Exchange(req);
  });
  return 0;
}

// The connections of `heads`: each sends its head, then only listens.
struct Slow {
  int fd = -1;
  std::size_t sent = 0;
  bool answered = false;
  bool closed = false;
  std::string in;
};

int RunHeads(const Options& o) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(o.connections) + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(o.connections) + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string boundary = "----attackboundary7MA4YWxkTrZu0gW";
  const std::string preamble = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nattack-device\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nslow upload\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"shot.png\"\r\n"
                               "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n";
  std::string head = "POST /api/v1/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                     boundary + "\r\nContent-Length: " + std::to_string(kUploadBytes) + "\r\n\r\n";
  const std::size_t body_bytes = std::max(preamble.size(), static_cast<std::size_t>(o.head_kb) * 1024);
  std::string data = head + preamble;
  data.resize(head.size() + body_bytes, 'x');

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(o.seconds);
  std::vector<Slow> conns(static_cast<std::size_t>(o.connections));
  std::size_t opened = 0;
  for (Slow& s : conns) {
    s.fd = ConnectLoopback(o.port);
    if (s.fd < 0) {
      s.closed = true;
      continue;
    }
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    ++opened;
  }
  std::map<int, std::uint64_t> statuses;
  std::size_t closed_by_server = 0;
  std::optional<double> ready_ms;
  std::vector<pollfd> fds;
  while (Clock::now() < end) {
    fds.clear();
    std::vector<Slow*> which;
    bool all_sent = true;
    for (Slow& s : conns) {
      if (s.closed) continue;
      const bool sending = s.sent < data.size() && !s.answered;
      all_sent = all_sent && !sending;
      fds.push_back({.fd = s.fd, .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), .revents = 0});
      which.push_back(&s);
    }
    if (all_sent && !ready_ms) {
      ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(left, 0)));
      break;
    }
    if (::poll(fds.data(), fds.size(), std::clamp(left, 1, 100)) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Slow& s = *which[i];
      if (fds[i].revents & POLLOUT) {
        const ssize_t n = ::send(s.fd, data.data() + s.sent, data.size() - s.sent, MSG_NOSIGNAL);
        if (n > 0) s.sent += static_cast<std::size_t>(n);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
          s.in.append(buf, static_cast<std::size_t>(n));
          if (!s.answered && s.in.size() >= 12 && s.in.compare(0, 5, "HTTP/") == 0) {
            s.answered = true;
            ++statuses[std::atoi(s.in.substr(9, 3).c_str())];
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          s.closed = true;
          ++closed_by_server;
          ::close(s.fd);
          s.fd = -1;
        }
      }
    }
  }
  std::size_t head_sent = 0;
  std::size_t answered = 0;
  std::uint64_t bytes = 0;
  for (Slow& s : conns) {
    head_sent += s.sent == data.size() ? 1 : 0;
    answered += s.answered ? 1 : 0;
    bytes += s.sent;
    if (s.fd >= 0) ::close(s.fd);
  }
  std::printf("opened %zu\nhead_sent %zu\nbytes_sent %llu\nready_ms %.0f\nanswered %zu\nclosed_by_server %zu\n"
              "statuses %s\nseconds %.3f\n",
              opened, head_sent, static_cast<unsigned long long>(bytes), ready_ms.value_or(-1), answered,
              closed_by_server, StatusList(statuses).c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
  return opened == conns.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  if (o.mode == "ingest") return RunIngest(o);
  if (o.mode == "heads") return RunHeads(o);
  if (o.mode == "login") return RunLogin(o);
  return RunOverview(o);
}
