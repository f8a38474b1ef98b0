#pragma once

#include <string>
#include <vector>

namespace vardelle::config {

inline constexpr const char* kDefaultConfigPath = "configs/config.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = Outcome::kRun;
  std::string config_path = kDefaultConfigPath;
  // For kHelp and kUsageError: what goes to standard error.
  std::string message;
};

// Parses `-config path` (also `--config`, `-config=path`), `-h` / `-help`. Parsing stops at the
// first non-option argument or at "--"; what follows is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vardelle::config
