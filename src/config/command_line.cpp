/*
 * Turns the argument list into a CommandLine by one pass from left to right. A problem or a help
 * request ends the pass at once with the usage text, dropping whatever was gathered before it;
 * otherwise the gathered options are returned with the run outcome.
 */
#include "config/command_line.h"

#include <string_view>

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::config {
namespace {

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -config string\n    \tconfig file path (default \"";
  text += kDefaultConfigPath;
  text += "\")\n";
  text += "  -rebuild-reports FROM TO\n    \tre-fold the report rollups of the days FROM to TO (YYYY-MM-DD) and exit\n";
  return text;
}

CommandLine Fail(std::string_view program, std::string problem) {
  return {.outcome = CommandLine::Outcome::kUsageError, .message = problem + "\n" + Usage(program)};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "vardelle-server" : args[0];
  CommandLine result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    // After one or two dashes a real name must follow, so "---x" and "-=x" end here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so "-config=a=b" gives the path "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      return {.outcome = CommandLine::Outcome::kHelp, .message = Usage(program)};
    }
    if (name == "rebuild-reports") {
      // Both values must be present: with the flag at index 1, four arguments are needed. They are
      // taken as they stand, even when they begin with a dash.
      if (has_value || i + 2 >= args.size()) return Fail(program, "flag needs two arguments: -rebuild-reports FROM TO");
      result.rebuild_reports.emplace(args[i + 1], args[i + 2]);
      i += 2;
      continue;
    }
    if (name != "config") {
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -config");
      value = args[++i];
    }
    // A repeated -config replaces the earlier path, and "-config=" leaves it empty, which Load
    // refuses.
    result.config_path = std::string(value);
  }
  return result;
}

}  // namespace vardelle::config
