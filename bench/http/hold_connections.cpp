// Opens many keep-alive connections to an HTTP server, makes one request on each and then holds
// them open, so that the server's memory can be read with all of them alive.
//
//   vardelle-bench-hold --port P [--host 127.0.0.1] [--connections 1000] [--hold-seconds 5]
//                       [--path /health]
//
// Prints "ready N" once every connection has had its answer, then "open N" when the hold time
// is over (or on SIGINT/SIGTERM). Exits non-zero when a request failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1000;
  int hold_seconds = 5;
  std::string path = "/health";
};

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: vardelle-bench-hold --port P [--host H] [--connections N] "
               "[--hold-seconds S] [--path /p]\n",
               why);
  std::exit(2);
}

std::optional<int> ParsePositive(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view key = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    std::string_view value = argv[++i];
    if (key == "--host") {
      o.host = value;
    } else if (key == "--path") {
      o.path = value;
    } else {
      auto n = ParsePositive(value);
      if (!n) Usage("not a number");
      if (key == "--port") {
        o.port = *n;
      } else if (key == "--connections") {
        o.connections = *n;
      } else if (key == "--hold-seconds") {
        o.hold_seconds = *n;
      } else {
        Usage("unknown option");
      }
    }
  }
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  return o;
}

// Each connection needs a descriptor; lift the soft limit as far as allowed.
void RaiseFileLimit(int needed) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(needed) + 64;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

int Connect(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads one answer with a Content-Length body; true when its status is 200 and the server
// did not announce that it closes the connection.
bool ReadAnswer(int fd) {
  std::string buf;
  char chunk[4096];
  std::size_t head_end = std::string::npos;
  std::size_t total = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = Lower(std::string_view(buf).substr(0, head_end));
        if (head.rfind("http/1.1 200", 0) != 0) return false;
        if (head.find("\r\nconnection: close") != std::string::npos) return false;
        std::size_t length = 0;
        auto at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        total = head_end + 4 + length;
      }
    }
    if (head_end != std::string::npos && buf.size() >= total) return true;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > (1u << 20)) return false;
  }
}

// A held connection is alive while reading from it would block (no data, no end of stream).
bool StillOpen(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (poll(&p, 1, 0) == 0) return true;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  RaiseFileLimit(o.connections);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) Usage("--host must be an IPv4 address");

  const std::string request =
      "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: keep-alive\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.connections));
  int failed = 0;
  for (int i = 0; i < o.connections && !g_stop; ++i) {
    int fd = Connect(addr);
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (!SendAll(fd, request) || !ReadAnswer(fd)) {
      ++failed;
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  if (failed > 0) std::printf("failed %d\n", failed);
  std::fflush(stdout);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.hold_seconds);
  while (!g_stop && std::chrono::steady_clock::now() < until) usleep(50 * 1000);

  const auto open = std::count_if(fds.begin(), fds.end(), StillOpen);
  std::printf("open %zd\n", static_cast<std::ptrdiff_t>(open));
  for (int fd : fds) close(fd);
  return failed == 0 ? 0 : 1;
}
