#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardelle::testing {

// A child process (usually the built server) with standard output and error captured in files.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;             // without the program
    std::map<std::string, std::string> env;    // added to a minimal environment (PATH, HOME)
    std::string working_dir;                   // empty: the current one
  };

  // Starts `program`; throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, Options options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the exit status (signal deaths give 128 + signal); nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Waits until standard output contains `text`; false on time-out or early exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
  std::string dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh temporary directory (removed by the caller or left for inspection).
std::string MakeTempDir(const std::string& prefix);

void WriteFile(const std::string& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vardelle::testing
