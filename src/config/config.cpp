/*
 * Turns a YAML file and environment variables into a checked Config. Load tests the extension and
 * reads the file; Parse does the rest on the text alone. A table of bindings ties section and
 * field names to pointers into one Config: Collect first records the YAML node for each key found,
 * then Fill writes the fields, a non-empty environment variable taking precedence over the file.
 * ApplyDefaults must run after that, since it replaces values left empty or out of range, and the
 * log format is checked last, in its normalised form. Failures come back as error values, YAML
 * exceptions included.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include <yaml-cpp/yaml.h>

namespace vardelle::config {
namespace {

// The field a key fills.
using Target = std::variant<std::string*, std::int64_t*, std::vector<std::string>*, bool*>;

// One row of the table linking a key to the Config field it sets. The target points into the
// Config given to Bindings, so rows must not be used once that object is gone or has moved. The
// file value stays empty until Collect finds the key, which lets Parse tell an absent key from one
// written with a null value.
struct Binding {
  std::string_view section;
  std::string_view field;
  const char* env;  // nullptr: the key has no environment variable
  Target target;
  std::optional<YAML::Node> file_value;

  std::string Key() const { return std::string(section) + "." + std::string(field); }
};

// Collect ignores keys that have no row here, so a new setting is read only once it is listed.
// Section and field names must be lower case, because Flatten lower-cases the file's keys before
// they are compared. The pointer's type selects the conversion in Fill.
std::vector<Binding> Bindings(Config& c) {
  return {
      {"server", "port", "SERVER_PORT", &c.server.port, {}},
      {"server", "log_level", nullptr, &c.server.log_level, {}},
      {"server", "log_format", "SERVER_LOG_FORMAT", &c.server.log_format, {}},
      {"server", "tls_cert", nullptr, &c.server.tls_cert, {}},
      {"server", "tls_key", nullptr, &c.server.tls_key, {}},
      {"server", "timezone", "TZ", &c.server.timezone, {}},
      {"server", "trusted_proxies", nullptr, &c.server.trusted_proxies, {}},
      {"server", "metrics_allow", "SERVER_METRICS_ALLOW", &c.server.metrics_allow, {}},
      {"server", "max_body_memory_mb", nullptr, &c.server.max_body_memory_mb, {}},

      {"admin_db", "host", "ADMIN_DB_HOST", &c.admin_db.host, {}},
      {"admin_db", "port", "ADMIN_DB_PORT", &c.admin_db.port, {}},
      {"admin_db", "database", "ADMIN_DB_DATABASE", &c.admin_db.database, {}},
      {"admin_db", "username", "ADMIN_DB_USERNAME", &c.admin_db.username, {}},
      {"admin_db", "password", "ADMIN_DB_PASSWORD", &c.admin_db.password, {}},
      {"admin_db", "max_open_conns", nullptr, &c.admin_db.max_open_conns, {}},
      {"admin_db", "max_idle_conns", nullptr, &c.admin_db.max_idle_conns, {}},

      {"game_db", "host", "GAME_DB_HOST", &c.game_db.host, {}},
      {"game_db", "port", "GAME_DB_PORT", &c.game_db.port, {}},
      {"game_db", "database", "GAME_DB_DATABASE", &c.game_db.database, {}},
      {"game_db", "username", "GAME_DB_USERNAME", &c.game_db.username, {}},
      {"game_db", "password", "GAME_DB_PASSWORD", &c.game_db.password, {}},
      {"game_db", "max_open_conns", nullptr, &c.game_db.max_open_conns, {}},
      {"game_db", "max_idle_conns", nullptr, &c.game_db.max_idle_conns, {}},

      {"redis", "addr", "REDIS_ADDR", &c.redis.addr, {}},
      {"redis", "password", "REDIS_PASSWORD", &c.redis.password, {}},
      {"redis", "db", "REDIS_DB", &c.redis.db, {}},
      {"redis", "pool_size", nullptr, &c.redis.pool_size, {}},

      {"jwt", "secret", "JWT_SECRET", &c.jwt.secret, {}},
      {"jwt", "expire_hours", nullptr, &c.jwt.expire_hours, {}},

      {"init_admin", "name", "INIT_ADMIN_NAME", &c.init_admin.name, {}},
      {"init_admin", "phone", "INIT_ADMIN_PHONE", &c.init_admin.phone, {}},
      {"init_admin", "password", "INIT_ADMIN_PASSWORD", &c.init_admin.password, {}},

      {"ingest", "app_key", "INGEST_APP_KEY", &c.ingest.app_key, {}},
      {"ingest", "upload_dir", "INGEST_UPLOAD_DIR", &c.ingest.upload_dir, {}},
      {"ingest", "max_screenshot_kb", nullptr, &c.ingest.max_screenshot_kb, {}},
      {"ingest", "events_per_min", nullptr, &c.ingest.events_per_min, {}},
      {"ingest", "feedback_per_10min", nullptr, &c.ingest.feedback_per_10min, {}},
      {"ingest", "heartbeat_per_min", nullptr, &c.ingest.heartbeat_per_min, {}},
      {"ingest", "events_retention_days", nullptr, &c.ingest.events_retention_days, {}},

      {"dashboard", "report_rollups", "DASHBOARD_REPORT_ROLLUPS", &c.dashboard.report_rollups, {}},
      {"dashboard", "fold_interval_seconds", nullptr, &c.dashboard.fold_interval_seconds, {}},
      {"dashboard", "fold_grace_seconds", nullptr, &c.dashboard.fold_grace_seconds, {}},
  };
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char can be negative
  // for non-ASCII bytes, hence the inner cast.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The first letter is lowered so that the text reads on after a colon, as in "open a.yaml: no such
// file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + ErrnoText(errno));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal before any data arrived is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the code of the failed read is saved first.
      const int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The file's extension without the dot, as written.
std::string Extension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "conf.d/app" has no extension, while
  // "conf.d/app.yml" gives "yml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// Names a node's kind for error texts. Callers deal with null nodes before asking, so the default
// branch stands for scalars.
std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// Quoted and plain scalars differ: only a plain scalar can be a YAML number or boolean.
bool IsPlain(const YAML::Node& node) { return node.Tag() != "!" && node.Tag() != "tag:yaml.org,2002:str"; }

// Other spellings, such as "tRUE" or "yes", are not booleans here and give nullopt.
std::optional<bool> YamlBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::string SyntaxError(std::string_view text, std::string_view why) {
  return "parsing \"" + std::string(text) + "\": " + std::string(why);
}

// Integer text: optional sign, then decimal digits or a 0x / 0o / 0b prefixed number; the empty
// text is 0.
Result<std::int64_t> ParseIntText(std::string_view text) {
  if (text.empty()) return std::int64_t{0};
  std::string_view s = text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix is removed only when something follows it: "0x1F" is read as 1F in base 16, giving
  // 31, while "0x" stays decimal and fails at the x. A leading zero alone does not mean octal, so
  // "010" is 10.
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return Error(SyntaxError(text, "invalid syntax"));
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // For an unsigned type from_chars accepts no sign, so "--5" fails here. Leftover text, as in
  // "12ab", is a syntax error even when the digits overflow; overflow is reported below only if
  // the whole text was a number.
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error(SyntaxError(text, "invalid syntax"));
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Error(SyntaxError(text, "value out of range"));
  }
  // The negation is done in unsigned arithmetic because the lowest value has the magnitude 2^63,
  // which int64 cannot hold as a positive number.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// A YAML 1.2 float such as 1e3, 2048.0, -.5; nullopt when the text is not one.
std::optional<double> YamlFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view body = (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return s.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also accept words such as "inf" and a second minus sign. Requiring a digit or
  // a dot first keeps out "inf" and "+-1".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // The sign was cut off before parsing, since from_chars does not take '+', so it is put back
  // here.
  return s.front() == '-' ? -value : value;
}

// Integer text is tried first, so large whole numbers never lose digits by passing through a
// double. A null gives 0, which ApplyDefaults then replaces in the fields it covers.
Result<std::int64_t> NodeToInt(const YAML::Node& node) {
  if (node.IsNull()) return std::int64_t{0};
  if (!node.IsScalar()) return Error("expected a scalar, got " + std::string(KindName(node)));
  const std::string& text = node.Scalar();
  auto parsed = ParseIntText(text);
  // A quoted scalar has to be integer text as it stands: "1e3" in quotes is refused, while a plain
  // 1e3 goes on to the float reading and becomes 1000. When no other reading fits, the integer
  // error is the one reported.
  if (parsed || !IsPlain(node)) return parsed;
  if (const auto b = YamlBool(text)) return std::int64_t{*b ? 1 : 0};
  if (const auto f = YamlFloat(text)) {
    // 2^63 is the first double past the int64 range.
    if (!std::isfinite(*f) || *f >= 9223372036854775808.0 || *f < -9223372036854775808.0) {
      return Error(SyntaxError(text, "value out of range"));
    }
    // 2048.0 passes as 2048, but 1.5 is refused rather than rounded.
    if (std::trunc(*f) != *f) return Error(SyntaxError(text, "not a whole number"));
    return static_cast<std::int64_t>(*f);
  }
  return parsed;
}

// true/false in YAML's spellings (also 1 and 0); anything else is refused.
Result<bool> ParseBoolText(std::string_view text) {
  if (const auto b = YamlBool(text)) return *b;
  if (text == "1") return true;
  if (text == "0") return false;
  return Error(SyntaxError(text, "invalid syntax"));
}

// A key without a value keeps the default, as the other fields do.
Result<bool> NodeToBool(const YAML::Node& node, bool fallback) {
  if (node.IsNull()) return fallback;
  if (!node.IsScalar()) return Error("expected a scalar, got " + std::string(KindName(node)));
  return ParseBoolText(node.Scalar());
}

// A text field keeps a scalar as written, so that "007" or "1.50" survive unchanged.
Result<std::string> NodeToText(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Error("expected a scalar, got " + std::string(KindName(node)));
  return node.Scalar();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Blank items are dropped, so " a, ,b," gives "a" and "b", and empty text gives an empty list.
// Without a further comma, find returns npos and substr takes all that remains.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<std::string>> NodeToList(const YAML::Node& node) {
  if (node.IsNull()) return std::vector<std::string>();
  // A single scalar is read like an environment value, so "a, b" written on one line means the
  // same as a sequence of two elements.
  if (node.IsScalar()) return SplitList(node.Scalar());
  if (!node.IsSequence()) return Error("expected a sequence, got " + std::string(KindName(node)));
  std::vector<std::string> out;
  std::size_t index = 0;
  for (const YAML::Node& item : node) {
    // Counted from 1 and before nulls are skipped, so the number in an error matches the element's
    // place in the file.
    ++index;
    if (item.IsNull()) continue;
    if (!item.IsScalar()) {
      return Error("element " + std::to_string(index) + ": expected a scalar, got " + std::string(KindName(item)));
    }
    const std::string_view text = Trim(item.Scalar());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// The final return stands for the string list, the one alternative of Target not tested above; a
// new alternative needs its own test.
std::string_view TypeName(const Target& target) {
  if (std::holds_alternative<std::int64_t*>(target)) return "int";
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<bool*>(target)) return "bool";
  return "list";
}

// Fills the binding's field from the environment text or, failing that, from the file.
Status Fill(const Binding& b, const char* env_value) {
  // The pointer's type picks the parser at compile time. At least one source must exist: without
  // an environment text the file value is dereferenced unchecked, which Parse ensures by skipping
  // keys that have neither. The assigning macro returns from this lambda only, so a failure still
  // reaches the Wrap below, which puts the key and its type in front of the message.
  Status st = std::visit(
      [&](auto* field) -> Status {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          VARDELLE_ASSIGN_OR_RETURN(*field, env_value ? ParseIntText(env_value) : NodeToInt(*b.file_value));
        } else if constexpr (std::is_same_v<T, bool>) {
          // The field still holds its default at this point, which is why it can serve as its own
          // fallback.
          VARDELLE_ASSIGN_OR_RETURN(*field, env_value ? ParseBoolText(env_value) : NodeToBool(*b.file_value, *field));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (env_value) {
            *field = env_value;
            return Status::Ok();
          }
          VARDELLE_ASSIGN_OR_RETURN(*field, NodeToText(*b.file_value));
        } else {
          VARDELLE_ASSIGN_OR_RETURN(*field, env_value ? Result<std::vector<std::string>>(SplitList(env_value))
                                                      : NodeToList(*b.file_value));
        }
        return Status::Ok();
      },
      b.target);
  if (st) return st;
  return st.error().Wrap("cannot parse '" + b.Key() + "' as " + std::string(TypeName(b.target)) + ": ");
}

// Only ever appended to: YAML::Node assignment changes the document, not the handle.
using Entries = std::vector<std::pair<std::string, YAML::Node>>;

// The key/value pairs of a mapping, lower-cased keys, with YAML merge keys ("<<: *base")
// resolved: merged pairs come first so that the mapping's own keys win when read in order.
Status Flatten(const YAML::Node& map, Entries& out, int depth = 0) {
  // Merged mappings may themselves contain merge keys, so Flatten calls itself; the limit bounds
  // that recursion.
  if (depth > 16) return Error("yaml: merge keys nested too deeply");
  Entries own;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    // Only a plain << is a merge key; in quotes it is an ordinary key.
    if (kv.first.Scalar() == "<<" && IsPlain(kv.first)) {
      const YAML::Node& from = kv.second;
      std::vector<YAML::Node> sources;
      if (from.IsMap()) sources.push_back(from);
      if (from.IsSequence()) {
        for (const YAML::Node& item : from) sources.push_back(item);
      }
      // A merge key with a null value adds nothing, whereas a scalar is an error.
      if (sources.empty() && !from.IsNull()) return Error("yaml: a merge key needs a mapping or a sequence of mappings");
      // Of several merged mappings the earlier ones win, so they are read last.
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        if (!it->IsMap()) return Error("yaml: a merge key needs a mapping or a sequence of mappings");
        if (Status st = Flatten(*it, out, depth + 1); !st) return st;
      }
      continue;
    }
    own.emplace_back(Lower(kv.first.Scalar()), kv.second);
  }
  // The mapping's own pairs are held back until here so that they follow every merged one,
  // wherever the merge key stood. If a has port 1, b has port 2 and the mapping merging [a, b] has
  // port 3, the order is 2, 1, 3, and Collect keeps 3.
  out.insert(out.end(), own.begin(), own.end());
  return Status::Ok();
}

// Notes, for every bound key, the value the file gives it (the last one when repeated).
Status Collect(const YAML::Node& root, std::vector<Binding>& bindings) {
  if (root.IsNull()) return Status::Ok();
  if (!root.IsMap()) return Error("yaml: the top level must be a mapping, got " + std::string(KindName(root)));
  Entries sections;
  if (Status st = Flatten(root, sections); !st) return st;
  // Sections that occur more than once, by repetition or by merging, are combined field by field:
  // if one redis section gives addr and a later one gives db, both are kept.
  for (const auto& [section_key, section] : sections) {
    bool known = false;
    for (const Binding& b : bindings) known = known || b.section == section_key;
    // An unknown section is skipped before its kind is looked at, so it may hold anything. A known
    // section without a value counts as absent.
    if (!known || section.IsNull()) continue;
    if (!section.IsMap()) {
      return Error("cannot parse '" + section_key + "': expected a mapping, got " + std::string(KindName(section)));
    }
    Entries fields;
    if (Status st = Flatten(section, fields); !st) return st;
    for (const auto& [field_key, value] : fields) {
      for (Binding& b : bindings) {
        // emplace, never assign: assigning a YAML::Node rewrites the node it refers to.
        if (b.section == section_key && b.field == field_key) b.file_value.emplace(value);
      }
    }
  }
  return Status::Ok();
}

// Gives fallbacks to fields that are empty or out of range after filling, whichever source they
// came from. It cannot tell an explicit 0 from a missing value, so 0 does not work as "off" for
// the numbers handled here.
void ApplyDefaults(Config& c) {
  c.server.log_format = Lower(c.server.log_format);
  if (c.server.log_format.empty()) c.server.log_format = "text";
  if (c.server.metrics_allow.empty()) c.server.metrics_allow = kDefaultMetricsAllow;
  if (c.server.timezone.empty()) c.server.timezone = "Asia/Shanghai";
  if (c.server.max_body_memory_mb <= 0) c.server.max_body_memory_mb = 256;
  if (c.ingest.upload_dir.empty()) c.ingest.upload_dir = "data/uploads";
  if (c.ingest.max_screenshot_kb <= 0) c.ingest.max_screenshot_kb = 2048;
  if (c.ingest.events_per_min <= 0) c.ingest.events_per_min = 10;
  if (c.ingest.feedback_per_10min <= 0) c.ingest.feedback_per_10min = 5;
  if (c.ingest.heartbeat_per_min <= 0) c.ingest.heartbeat_per_min = 2;
  // Only 0 is replaced here, unlike the limits above; a negative number of days is kept as given.
  if (c.ingest.events_retention_days == 0) c.ingest.events_retention_days = 90;
  if (c.dashboard.fold_interval_seconds <= 0) c.dashboard.fold_interval_seconds = 60;
  if (c.dashboard.fold_grace_seconds <= 0) c.dashboard.fold_grace_seconds = 5;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  if (path.empty()) return Error("open config file: no path given: no such file or directory");
  const std::string ext = Extension(path);
  const std::string format = Lower(ext);
  // The check ignores case, so "app.YAML" is accepted, and it comes before any reading; the
  // message quotes the extension as written.
  if (format != "yaml" && format != "yml") return Error("Unsupported Config Type \"" + ext + "\"");

  VARDELLE_ASSIGN_OR_RETURN(const std::string content, ReadFile(path));
  return Parse(content);
}

Result<Config> Parse(std::string_view content) {
  Config cfg;
  // The bindings point into cfg, so cfg has to stay in place until the last Fill is done.
  std::vector<Binding> bindings = Bindings(cfg);
  try {
    const YAML::Node root = YAML::Load(std::string(content));
    VARDELLE_TRY(Collect(root, bindings));
  } catch (const YAML::Exception& e) {
    // Not every YAML exception carries a position. Where there is one, its line and column count
    // from 0, so 1 is added to each for the reader.
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                 ": " + e.msg);
  }

  for (const Binding& b : bindings) {
    const char* env_value = b.env ? std::getenv(b.env) : nullptr;
    // A variable set to empty text counts as unset, so it cannot blank out a value from the file.
    if (env_value && *env_value == '\0') env_value = nullptr;
    // With neither source the field keeps the initial value Config gave it. When the variable is
    // set, the file's value for that key is not even parsed, so a malformed one goes unreported.
    if (!env_value && !b.file_value) continue;
    VARDELLE_TRY(Fill(b, env_value));
  }
  // This must precede the check below: "JSON" becomes "json" and an empty format becomes "text",
  // and both then pass.
  ApplyDefaults(cfg);
  if (cfg.server.log_format != "text" && cfg.server.log_format != "json") {
    return Error("invalid 'server.log_format': \"" + cfg.server.log_format + "\" is neither text nor json");
  }
  return cfg;
}

}  // namespace vardelle::config
