#include "logger/logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/time/clock.h"
#include "logger/testing.h"

namespace vardelle::logger {
namespace {

class RepeatGate;

// Everything an entry needs; immutable once installed, so writers never lock (except the
// repeat gate of error entries).
struct Sink {
  Level level = Level::kInfo;
  bool colour = false;
  Level stack_from = Level::kError;
  Format format = Format::kText;
  int fd = STDOUT_FILENO;
  absl::TimeZone zone{};
  std::function<absl::Time()> clock{};
  // Null: every error entry is written.
  RepeatGate* repeats = nullptr;
  // Earlier sinks stay reachable (and alive) for writers that loaded them before a re-Init.
  const Sink* previous = nullptr;
};

absl::Time NowOf(const Sink& sink) { return sink.clock ? sink.clock() : absl::Now(); }

std::atomic<const Sink*> g_sink{nullptr};

const Sink& Current() {
  if (const Sink* s = g_sink.load(std::memory_order_acquire)) return *s;
  static const Sink* const fallback = new Sink{.zone = absl::LocalTimeZone()};
  return *fallback;
}

void Install(Sink* sink) {
  const Sink* old = g_sink.load(std::memory_order_acquire);
  do {
    sink->previous = old;
  } while (!g_sink.compare_exchange_weak(old, sink, std::memory_order_acq_rel, std::memory_order_acquire));
}

constexpr std::string_view kLevelWords[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[33m", "\x1b[31m", "\x1b[31m"};
constexpr std::string_view kColourReset = "\x1b[0m";

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// JSON string; UTF-8 stays as is, invalid bytes become U+FFFD so the object stays valid JSON.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendDouble(std::string& out, double v) {
  // JSON has no NaN or infinities; they travel as strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    AppendNumber(out, v);
  }
}

// Keys of a JSON entry's own members; fields of these names are renamed "fields.<name>".
bool Reserved(std::string_view key) {
  return key == "time" || key == "level" || key == "message" || key == "stack";
}

// The fields as JSON members ("k":v,...) without braces; `rename` writes reserved keys as
// "fields.<key>".
void AppendMembers(std::string& out, std::span<const Field> fields, bool rename) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    if (rename && Reserved(f.key)) {
      AppendJsonString(out, "fields." + std::string(f.key));
    } else {
      AppendJsonString(out, f.key);
    }
    out.push_back(':');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            AppendJsonString(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            AppendDouble(out, v);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            AppendJsonString(out, FormatDuration(v));
          } else {
            AppendNumber(out, v);
          }
        },
        f.value);
  }
}

void AppendFields(std::string& out, std::span<const Field> fields) {
  out.push_back('{');
  AppendMembers(out, fields, /*rename=*/false);
  out.push_back('}');
}

// Symbols of the executable itself: without -rdynamic they are only in its .symtab.
struct ExeSymbol {
  std::uintptr_t addr;
  std::uintptr_t size;
  const char* name;
};

struct ExeImage {
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;  // [begin, end) in memory
  std::vector<ExeSymbol> symbols;                                     // by address
  std::string path;

  bool Contains(std::uintptr_t pc) const {
    return std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return pc >= s.first && pc < s.second; });
  }
  const char* Find(std::uintptr_t pc) const {
    const std::uintptr_t rel = pc - bias;
    auto it = std::upper_bound(symbols.begin(), symbols.end(), rel,
                               [](std::uintptr_t a, const ExeSymbol& s) { return a < s.addr; });
    if (it == symbols.begin()) return nullptr;
    --it;
    return rel < it->addr + std::max<std::uintptr_t>(it->size, 1) ? it->name : nullptr;
  }
};

void LoadSymbols(ExeImage& image) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return;
  // The mapping stays for the life of the process: the symbol names point into it.
  const auto* base = static_cast<const unsigned char*>(map);
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > size ||
      eh->e_shnum > (size - eh->e_shoff) / sizeof(Elf64_Shdr)) {
    return;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  const auto in_file = [&](const Elf64_Shdr& s) { return s.sh_offset <= size && s.sh_size <= size - s.sh_offset; };
  for (Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (std::size_t i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sec = sections[i];
      if (sec.sh_type != wanted || !in_file(sec) || sec.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strings = sections[sec.sh_link];
      if (!in_file(strings) || strings.sh_size == 0) continue;
      const char* strtab = reinterpret_cast<const char*>(base + strings.sh_offset);
      if (strtab[strings.sh_size - 1] != '\0') continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sec.sh_offset);
      for (std::size_t k = 0; k < sec.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& s = syms[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strings.sh_size) continue;
        image.symbols.push_back({s.st_value, s.st_size, strtab + s.st_name});
      }
    }
    if (!image.symbols.empty()) break;
  }
  std::sort(image.symbols.begin(), image.symbols.end(),
            [](const ExeSymbol& a, const ExeSymbol& b) { return a.addr < b.addr; });
}

const ExeImage& Executable() {
  static const ExeImage* const image = [] {
    auto* img = new ExeImage;
    // The first object reported is the executable.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* out = static_cast<ExeImage*>(data);
          out->bias = info->dlpi_addr;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD) out->segments.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
          return 1;
        },
        img);
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) img->path.assign(path, static_cast<std::size_t>(n));
    LoadSymbols(*img);
    return img;
  }();
  return *image;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

void AppendHex(std::string& out, std::uintptr_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out += "0x";
  out.append(buf, ec == std::errc() ? end : buf);
}

struct Frame {
  std::string name;
  std::string module;
  std::uintptr_t offset;
};

Frame Symbolize(std::uintptr_t pc, const ExeImage& exe) {
  Frame f{.name = {}, .module = {}, .offset = pc};
  Dl_info info{};
  const bool found = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0;
  if (exe.Contains(pc)) {
    if (const char* sym = exe.Find(pc)) f.name = Demangle(sym);
    f.module = exe.path;
    f.offset = pc - exe.bias;
  } else if (found) {
    if (info.dli_fname) f.module = info.dli_fname;
    f.offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  if (f.name.empty() && found && info.dli_sname) f.name = Demangle(info.dli_sname);
  return f;
}

// The calling thread's stack below the logger: "function\n\tmodule+0xoffset" per frame.
std::string StackTrace() {
  void* pcs[64];
  const int count = ::backtrace(pcs, 64);
  const ExeImage& exe = Executable();
  std::vector<Frame> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A return address points after the call; the call itself is one byte earlier.
    frames.push_back(Symbolize(reinterpret_cast<std::uintptr_t>(pcs[i]) - 1, exe));
  }
  // Leave out the unwinder's frames and the logger's own; without symbols, keep everything.
  const auto is_logger = [](const Frame& f) {
    static constexpr std::string_view kOwn[] = {
        "vardelle::logger::(anonymous namespace)::StackTrace(", "vardelle::logger::(anonymous namespace)::Write(",
        "vardelle::logger::Log(",   "vardelle::logger::Fatal(", "vardelle::logger::Debug(",
        "vardelle::logger::Info(",  "vardelle::logger::Warn(",  "vardelle::logger::Error(",
    };
    return std::any_of(std::begin(kOwn), std::end(kOwn), [&](std::string_view p) { return f.name.starts_with(p); });
  };
  auto first = std::find_if(frames.begin(), frames.end(), is_logger);
  if (first == frames.end()) {
    first = frames.begin();
  } else {
    first = std::find_if_not(first, frames.end(), is_logger);
  }
  std::string out;
  for (auto it = first; it != frames.end(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out += it->name.empty() ? "??" : it->name;
    out += "\n\t";
    out += it->module.empty() ? "??" : it->module;
    out.push_back('+');
    AppendHex(out, it->offset);
  }
  return out;
}

void ReportWriteError(int err) {
  std::string msg = "logger: write error: ";
  msg += std::strerror(err);
  msg.push_back('\n');
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
}

// One write(2) per entry keeps entries of different threads apart; short writes are finished
// so that nothing is lost.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportWriteError(errno);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kJsonLevels[] = {"debug", "info", "warn", "error", "fatal"};

// The head of an entry: time of day, level word and message; in json, the object's opening and
// its time, level and message members.
std::string Head(const Sink& sink, absl::Time now, Level level, std::string_view message) {
  const auto index = static_cast<std::size_t>(level);
  if (sink.format == Format::kJson) {
    std::string line;
    line.reserve(96 + message.size());
    line += "{\"time\":\"";
    line += absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%Ez", now, sink.zone);
    line += "\",\"level\":\"";
    line += kJsonLevels[index];
    line += "\",\"message\":";
    AppendJsonString(line, message);
    return line;
  }
  const absl::CivilSecond cs = sink.zone.At(now).cs;
  std::string line;
  line.reserve(64 + message.size());
  AppendTwoDigits(line, cs.hour());
  line.push_back(':');
  AppendTwoDigits(line, cs.minute());
  line.push_back(':');
  AppendTwoDigits(line, cs.second());
  line.push_back('\t');
  if (sink.colour) line += kLevelColours[index];
  line += kLevelWords[index];
  if (sink.colour) line += kColourReset;
  line.push_back('\t');
  line += message;
  return line;
}

void WriteJson(const Sink& sink, Level level, std::string_view message, std::span<const Field> fields) {
  std::string line = Head(sink, NowOf(sink), level, message);
  if (!fields.empty()) {
    line.push_back(',');
    AppendMembers(line, fields, /*rename=*/true);
  }
  if (level >= sink.stack_from) {
    const std::string stack = StackTrace();
    if (!stack.empty()) {
      line += ",\"stack\":";
      AppendJsonString(line, stack);
    }
  }
  line += "}\n";
  WriteAll(sink.fd, line);
}

void Write(const Sink& sink, Level level, std::string_view message, std::span<const Field> fields) {
  if (sink.format == Format::kJson) return WriteJson(sink, level, message, fields);
  std::string line = Head(sink, NowOf(sink), level, message);
  if (!fields.empty()) {
    line.push_back('\t');
    AppendFields(line, fields);
  }
  if (level >= sink.stack_from) {
    const std::string stack = StackTrace();
    if (!stack.empty()) {
      line.push_back('\n');
      line += stack;
    }
  }
  line.push_back('\n');
  WriteAll(sink.fd, line);
}

// Fields that differ from one occurrence of the same failure to the next (durations, and those
// their writer marked); they do not tell failures apart.
bool Varies(const Field& f) {
  return f.incidental || std::holds_alternative<std::chrono::nanoseconds>(f.value);
}

// Error entries that repeat: of entries with the same message and the same fields (incidental
// ones aside), the first is written and the others within the interval after it only counted.
// Once the interval has passed, one line without a stack trace reports the count: the message,
// those fields, "suppressed" (the count) and "interval". The next occurrence after that is
// written again. Keeps track of a bounded number of distinct entries; beyond it every entry
// is written.
class RepeatGate {
 public:
  explicit RepeatGate(absl::Duration interval) : interval_(interval) {}

  // Whether the entry is to be written. Also reports the repeats of other entries whose
  // interval has passed.
  bool Admit(const Sink& sink, absl::Time now, std::string_view message, std::span<const Field> fields) {
    std::vector<Field> kept;
    kept.reserve(fields.size());
    for (const Field& f : fields) {
      if (!Varies(f)) kept.push_back(f);
    }
    std::string kept_json;
    AppendFields(kept_json, kept);
    std::string identity(message);
    identity.push_back('\0');
    identity += kept_json;
    if (sink.format == Format::kJson) {
      // The report line is an object of its own: its members, reserved names renamed.
      kept_json = "{";
      AppendMembers(kept_json, kept, /*rename=*/true);
      kept_json.push_back('}');
    }

    std::vector<std::string> reports;
    bool admit = true;
    {
      std::lock_guard lock(mu_);
      takeExpired(sink, now, /*all=*/false, reports);
      if (auto it = seen_.find(identity); it != seen_.end()) {
        ++it->second.suppressed;
        admit = false;
      } else if (seen_.size() < kMaxTracked) {
        next_due_ = std::min(next_due_, now + interval_);
        seen_.emplace(std::move(identity), Seen{.first = now,
                                                .suppressed = 0,
                                                .message = std::string(message),
                                                .fields = std::move(kept_json)});
      }
    }
    for (const std::string& line : reports) WriteAll(sink.fd, line);
    return admit;
  }

  // Reports the repeats whose interval has passed, or all of them.
  void Flush(const Sink& sink, bool all) {
    std::vector<std::string> reports;
    {
      std::lock_guard lock(mu_);
      takeExpired(sink, NowOf(sink), all, reports);
    }
    for (const std::string& line : reports) WriteAll(sink.fd, line);
  }

 private:
  static constexpr std::size_t kMaxTracked = 1024;

  struct Seen {
    absl::Time first;
    std::int64_t suppressed;
    std::string message;
    std::string fields;  // the identifying fields as a JSON object
  };

  void takeExpired(const Sink& sink, absl::Time now, bool all, std::vector<std::string>& reports) {
    // Most error entries come long before the next interval ends: no walk over all of them.
    if (!all && now < next_due_) return;
    next_due_ = absl::InfiniteFuture();
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (!all && now - it->second.first < interval_) {
        next_due_ = std::min(next_due_, it->second.first + interval_);
        ++it;
        continue;
      }
      if (it->second.suppressed > 0) reports.push_back(report(sink, now, it->second));
      it = seen_.erase(it);
    }
  }

  std::string report(const Sink& sink, absl::Time now, const Seen& seen) const {
    std::string line = Head(sink, now, Level::kError, seen.message);
    if (sink.format == Format::kJson) {
      line.push_back(',');
      line.append(seen.fields, 1, seen.fields.size() - 2);  // without its braces
    } else {
      line.push_back('\t');
      line.append(seen.fields, 0, seen.fields.size() - 1);  // without its closing brace
    }
    if (seen.fields.size() > 2) line.push_back(',');
    line += "\"suppressed\":";
    AppendNumber(line, seen.suppressed);
    line += ",\"interval\":";
    AppendJsonString(line, FormatDuration(absl::ToChronoNanoseconds(interval_)));
    line += "}\n";
    return line;
  }

  const absl::Duration interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
  // When the earliest interval of `seen_` ends.
  absl::Time next_due_ = absl::InfiniteFuture();
};

// Reports counted repeats soon after their interval even when nothing else is logged, so the
// count of a failure that stopped still appears. Started with the first counted repeat.
void StartRepeatReporter() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Sink& sink = Current();
        if (sink.repeats != nullptr) sink.repeats->Flush(sink, /*all=*/false);
      }
    }).detach();
  });
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

Status Init(std::string_view level_name, Format format) {
  if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) {
    return vardelle::Error(std::string("logger: open standard output: ") + std::strerror(errno));
  }
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Install(new Sink{
      .level = ParseLevel(level_name),
      .colour = terminal && format == Format::kText,
      .stack_from = terminal ? Level::kWarn : Level::kError,
      .format = format,
      .fd = STDOUT_FILENO,
      .zone = absl::LocalTimeZone(),
      .repeats = new RepeatGate(absl::FromChrono(kRepeatInterval)),
  });
  return Status::Ok();
}

void InitForTest(Level level, int fd, TestOptions options) {
  Install(new Sink{
      .level = level,
      .colour = options.terminal && options.format == Format::kText,
      .stack_from = options.terminal ? Level::kWarn : Level::kError,
      .format = options.format,
      .fd = fd,
      .zone = absl::LocalTimeZone(),
      .clock = std::move(options.clock),
      .repeats = options.repeat_interval > absl::ZeroDuration() ? new RepeatGate(options.repeat_interval) : nullptr,
  });
}

bool Enabled(Level level) { return level >= Current().level; }

void Log(Level level, std::string_view message, Fields fields) {
  const Sink& sink = Current();
  if (level < sink.level) return;
  const std::span<const Field> all(fields.begin(), fields.size());
  if (level == Level::kError && sink.repeats != nullptr && !sink.repeats->Admit(sink, NowOf(sink), message, all)) {
    StartRepeatReporter();
    return;
  }
  Write(sink, level, message, all);
}

void Fatal(std::string_view message, const vardelle::Error* error, Fields fields) {
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  if (error != nullptr) all.push_back(Err(*error));
  all.insert(all.end(), fields.begin(), fields.end());
  Write(Current(), Level::kFatal, message, all);
  Sync();
  // Like any orderly exit, but without running destructors under threads that still work.
  std::fflush(nullptr);
  ::_exit(1);
}

void Sync() {
  // The counts of repeats not yet reported would be lost at exit.
  const Sink& sink = Current();
  if (sink.repeats != nullptr) sink.repeats->Flush(sink, /*all=*/true);
  // Entries are written unbuffered; what may sit in a buffer is other output to stdout.
  std::fflush(stdout);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built from the right, as the common short form: "1h2m3.5s", "1.5ms", "850µs", "0s".
  char buf[40];
  std::size_t w = sizeof buf;
  const auto put = [&](std::string_view s) {
    w -= s.size();
    std::memcpy(buf + w, s.data(), s.size());
  };
  // The fraction v / 10^prec without trailing zeros (and without the point when zero).
  const auto frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  const auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  const std::int64_t n = d.count();
  const bool negative = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (negative) u = 0 - u;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1'000) {
      put("ns");
    } else if (u < 1'000'000) {
      prec = 3;
      put("\xC2\xB5s");  // µs
    } else {
      prec = 6;
      put("ms");
    }
    integer(frac(u, prec));
  } else {
    put("s");
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        put("h");
        integer(u);
      }
    }
  }
  if (negative) put("-");
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace vardelle::logger
