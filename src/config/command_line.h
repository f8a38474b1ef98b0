#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardelle::config {

inline constexpr const char* kDefaultConfigPath = "configs/config.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = Outcome::kRun;
  std::string config_path = kDefaultConfigPath;
  // `-rebuild-reports FROM TO`: re-fold the report rollups of the business days FROM..TO
  // (YYYY-MM-DD, as written; checked by the caller) and exit instead of serving.
  std::optional<std::pair<std::string, std::string>> rebuild_reports;
  // For kHelp and kUsageError: what goes to standard error.
  std::string message;
};

// Parses `-config path` (also `--config`, `-config=path`), `-rebuild-reports FROM TO`, `-h` / `-help`. Parsing stops at the
// first non-option argument or at "--"; what follows is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vardelle::config
