/*
 * Runs a MariaDB or Redis server of the test's own, which can be killed, frozen and started again
 * without touching shared ones. Each object owns a temporary directory, a port and a child
 * process; its constructor returns once the server answers, and its destructor removes the
 * directory. Start can follow Kill on the same port. MariaDB then finds its data again, while
 * Redis, run without persistence, comes back empty.
 */
#include "support/private_storage.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vardelle::testing {
namespace {

// Both are pasted into single-quoted SQL as they are, so neither may contain a quote or a
// backslash.
constexpr const char* kUser = "fault";
constexpr const char* kPassword = "fault-pass-0123";

// Runs `command` through the shell; its exit status.
int Run(const std::string& command) { return std::system(command.c_str()); }

// Standard output of `command`, without the last line feed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// `s` as one word of the shell.
std::string Quote(const std::string& s) {
  std::string q = "'";
  // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

template <typename Check>
bool Poll(Check check, std::chrono::milliseconds timeout) {
  // The deadline is set once, and the check comes before the clock, so it runs at least once even
  // with a zero timeout.
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PrivateMariaDB::PrivateMariaDB() : dir_(MakeTempDir("vardelle-mariadb-")), port_(FreePort()) {
  try {
    Initialise();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the clean-up is repeated here,
    // process first and then its directory.
    server_.reset();
    Run("rm -rf " + Quote(dir_));
    throw;
  }
}

void PrivateMariaDB::Initialise() {
  // MariaDB refuses to run as root unless told to by name.
  const std::string root = getuid() == 0 ? " --user=root" : "";
  // Socket authentication lets the current system user log in as the administrator without a
  // password, which the mariadb calls here and in Scalar rely on.
  if (Run("mariadb-install-db --no-defaults --datadir=" + Quote(dir_ + "/data") + root +
          " --auth-root-authentication-method=socket --auth-root-socket-user=$(id -un) --skip-test-db >" +
          Quote(dir_ + "/install.log") + " 2>&1") != 0) {
    // The log is copied into the message because the constructor's handler deletes the directory.
    throw std::runtime_error("mariadb-install-db failed: " + ReadFile(dir_ + "/install.log"));
  }
  Start();
  const std::string sql = std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                          "'; GRANT ALL PRIVILEGES ON *.* TO '" + kUser + "'@'127.0.0.1';";
  if (Run("mariadb --no-defaults --protocol=socket --socket=" + Quote(dir_ + "/sock") + " -e " + Quote(sql)) != 0) {
    throw std::runtime_error("cannot create the test user");
  }
}

PrivateMariaDB::~PrivateMariaDB() {
  if (server_) {
    // A stopped process cannot act on a signal such as SIGTERM until it is continued; for a
    // running one SIGCONT changes nothing.
    Thaw();
    server_.reset();
  }
  Run("rm -rf " + Quote(dir_));
}

void PrivateMariaDB::Start() {
  // --no-defaults has to come first to be accepted. With flush setting 2 the log is written at
  // each commit but synced to disk about once a second, so commits survive a killed process,
  // though not a power failure.
  std::vector<std::string> args = {"--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + dir_ + "/sock",
                                   "--tmpdir=" + dir_,
                                   "--log-error=" + dir_ + "/error.log",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_unicode_ci",
                                   "--innodb-flush-log-at-trx-commit=2",
                                   "--innodb-buffer-pool-size=32M",
                                   "--skip-log-bin",
                                   "--skip-name-resolve"};
  if (getuid() == 0) args.push_back("--user=root");
  // The new process object is built before the old one is released, so an earlier server must be
  // gone by now, as after Kill.
  server_ = std::make_unique<ChildProcess>("/usr/sbin/mariadbd",
                                           ChildProcess::Options{.args = args, .env = {}, .working_dir = dir_});
  // Also ends when the process exits, so that a failed start need not use up the 60 s; the second
  // Answers tells the two outcomes apart.
  if (!Poll([this] { return Answers() || server_->Wait(std::chrono::milliseconds(0)).has_value(); },
            std::chrono::seconds(60)) ||
      !Answers()) {
    throw std::runtime_error("the private MariaDB did not start: " + ReadFile(dir_ + "/error.log"));
  }
}

void PrivateMariaDB::Kill() {
  server_->Signal(SIGKILL);
  // Waits for the exit so that port and data files are free for the next Start.
  server_->Wait(std::chrono::seconds(30));
}

// Connections stay open and new ones are still accepted by the kernel, so clients see silence
// instead of a refusal.
void PrivateMariaDB::Freeze() { server_->Signal(SIGSTOP); }
void PrivateMariaDB::Thaw() { server_->Signal(SIGCONT); }

bool PrivateMariaDB::Answers() const {
  // The server speaks first: its greeting means it accepts connections (a frozen one only
  // lets the kernel accept them).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  bool greeted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char byte = 0;
    // Waits at most one second, which is what a frozen server costs the caller.
    greeted = ::poll(&p, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
  }
  ::close(fd);
  return greeted;
}

config::MySQLConfig PrivateMariaDB::Config(const std::string& database) const {
  config::MySQLConfig c{};
  c.host = "127.0.0.1";
  c.port = port_;
  c.database = database;
  c.username = kUser;
  c.password = kPassword;
  return c;
}

void PrivateMariaDB::CreateDatabase(const std::string& name) {
  Scalar("CREATE DATABASE IF NOT EXISTS `" + name + "` CHARACTER SET utf8mb4");
}

std::string PrivateMariaDB::Scalar(const std::string& sql) const {
  // -N and -B give bare values without column names. Error text is merged into the output, so a
  // failed statement returns its message and does not throw.
  return Output("mariadb --no-defaults --protocol=socket --socket=" + Quote(dir_ + "/sock") + " -N -B -e " +
                Quote(sql) + " 2>&1");
}

PrivateRedis::PrivateRedis() : dir_(MakeTempDir("vardelle-redis-")), port_(FreePort()) {
  try {
    Start();
  } catch (...) {
    server_.reset();
    Run("rm -rf " + Quote(dir_));
    throw;
  }
}

PrivateRedis::~PrivateRedis() {
  if (server_) {
    Thaw();
    server_.reset();
  }
  Run("rm -rf " + Quote(dir_));
}

void PrivateRedis::Start() {
  // The empty --save turns snapshots off.
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/redis-server",
      ChildProcess::Options{.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", dir_,
                                     "--save", "", "--appendonly", "no"},
                            .env = {},
                            .working_dir = dir_});
  if (!Poll([this] { return Answers(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("the private Redis did not start: " + server_->Stdout());
  }
}

void PrivateRedis::Kill() {
  server_->Signal(SIGKILL);
  server_->Wait(std::chrono::seconds(10));
}

void PrivateRedis::Freeze() { server_->Signal(SIGSTOP); }
void PrivateRedis::Thaw() { server_->Signal(SIGCONT); }

bool PrivateRedis::Answers() const {
  // Without the limit of 2 s, redis-cli would hang on a frozen server that accepts the connection
  // but never replies.
  return Output("timeout 2 redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " ping 2>/dev/null") == "PONG";
}

}  // namespace vardelle::testing
