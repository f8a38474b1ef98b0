// `make install` into a staging directory: the executable, the configuration, the secrets file
// and the systemd unit land where the unit expects them, an operator's edited files survive a
// second install, and systemd accepts the unit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "support/process.h"

namespace vardelle::testing {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
  int status = -1;
  std::string output;
};

// Runs a shell command, standard error included in the output.
CommandRun Shell(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// `make install` of the built server with extra make variables; a make that runs the tests
// (make test) passes none of its own flags or job slots down.
CommandRun MakeInstall(const std::string& variables) {
  return Shell("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C '" VARDELLE_SOURCE_DIR "' install SERVER_BIN='"
               VARDELLE_SERVER_BIN "' " + variables);
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The value of the first `key=` line of a unit file; empty when there is none.
std::string UnitValue(const std::string& unit, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  const std::size_t at = unit.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + prefix.size();
  return unit.substr(begin, unit.find('\n', begin) - begin);
}

class InstallTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_ = MakeTempDir("vardelle-install");
};

TEST_F(InstallTest, PutsTheFilesWhereTheUnitLooksForThem) {
  const std::string dest = dir_ + "/dest";
  const CommandRun run = MakeInstall("DESTDIR='" + dest + "'");
  ASSERT_EQ(run.status, 0) << run.output;

  const std::string bin = dest + "/usr/local/bin/vardelle-server";
  const std::string conf = dest + "/usr/local/etc/vardelle/config.yaml";
  const std::string secrets = dest + "/usr/local/etc/vardelle/secrets.env";
  const std::string unit_path = dest + "/usr/local/lib/systemd/system/vardelle.service";
  EXPECT_EQ(Mode(bin), 0755u);
  EXPECT_EQ(fs::file_size(bin), fs::file_size(VARDELLE_SERVER_BIN));
  EXPECT_EQ(Mode(conf), 0644u);
  EXPECT_EQ(Mode(secrets), 0600u);
  EXPECT_EQ(Mode(unit_path), 0644u);

  // The unit names the installed paths, without the staging directory.
  const std::string unit = ReadFile(unit_path);
  EXPECT_EQ(UnitValue(unit, "ExecStart"), "/usr/local/bin/vardelle-server -config /usr/local/etc/vardelle/config.yaml");
  EXPECT_EQ(UnitValue(unit, "EnvironmentFile"), "/usr/local/etc/vardelle/secrets.env");
  EXPECT_EQ(unit.find("DIR@"), std::string::npos) << unit;
  EXPECT_EQ(UnitValue(unit, "ProtectSystem"), "strict");
  EXPECT_EQ(UnitValue(unit, "NoNewPrivileges"), "yes");
  EXPECT_EQ(UnitValue(unit, "Restart"), "on-failure");
  EXPECT_EQ(UnitValue(unit, "StateDirectory"), "vardelle");
  // Above the 10 s the server gives requests in progress after SIGTERM.
  EXPECT_GT(std::stoi(UnitValue(unit, "TimeoutStopSec")), 10);

  // The installed configuration loads, and screenshots go to the one writable directory.
  Result<config::Config> cfg = config::Parse(ReadFile(conf));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->ingest.upload_dir, "/var/lib/vardelle/uploads");
  EXPECT_EQ(cfg->server.timezone, "Asia/Shanghai");

  // The secrets file names every secret the configuration leaves empty.
  const std::string env = ReadFile(secrets);
  for (const char* name : {"JWT_SECRET=", "INGEST_APP_KEY=", "INIT_ADMIN_PASSWORD=", "ADMIN_DB_PASSWORD=",
                           "GAME_DB_PASSWORD=", "REDIS_PASSWORD=", "TZ="}) {
    EXPECT_NE(env.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST_F(InstallTest, KeepsTheOperatorsFilesAndReplacesTheRest) {
  const std::string dest = dir_ + "/dest";
  ASSERT_EQ(MakeInstall("DESTDIR='" + dest + "'").status, 0);
  const std::string etc = dest + "/usr/local/etc/vardelle/";
  const std::string bin = dest + "/usr/local/bin/vardelle-server";
  WriteFile(etc + "config.yaml", "server:\n  port: 9090\n");
  WriteFile(etc + "secrets.env", "JWT_SECRET=kept-by-the-operator-0123456789\n");
  WriteFile(bin, "old");

  const CommandRun again = MakeInstall("DESTDIR='" + dest + "'");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(ReadFile(etc + "config.yaml"), "server:\n  port: 9090\n");
  EXPECT_EQ(ReadFile(etc + "secrets.env"), "JWT_SECRET=kept-by-the-operator-0123456789\n");
  EXPECT_NE(again.output.find("kept "), std::string::npos) << again.output;
  EXPECT_EQ(fs::file_size(bin), fs::file_size(VARDELLE_SERVER_BIN));
}

// Installed under a prefix of its own (no staging directory), the unit's paths exist, so that
// systemd can check it whole: unknown keys, bad values, a missing executable.
TEST_F(InstallTest, SystemdAcceptsTheUnit) {
  if (Shell("command -v systemd-analyze").status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
  }
  const std::string prefix = dir_ + "/prefix";
  const CommandRun run = MakeInstall("PREFIX='" + prefix + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const CommandRun verify = Shell("systemd-analyze verify '" + prefix + "/lib/systemd/system/vardelle.service'");
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Unknown keys are only warned about: any word from it is a fault.
  EXPECT_EQ(verify.output, "");
}

}  // namespace
}  // namespace vardelle::testing
