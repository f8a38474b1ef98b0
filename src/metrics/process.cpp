// The process's own figures, read from /proc when scraped.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "metrics/metrics.h"

#ifndef VARDELLE_VERSION
// A build that defines no VARDELLE_VERSION reports "dev" in vardelle_build_info.
#define VARDELLE_VERSION "dev"
#endif

namespace vardelle::metrics {
namespace {

// The fields of /proc/self/stat after the command name (field 3, the state, is index 0).
std::vector<std::string> StatFields() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return out;
  char buf[1024];
  // One byte of the buffer is held back for the terminator. A failed read gives n = 0 and so an
  // empty string, in which strrchr finds no ')', and the result is an empty list.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name is in parentheses and may hold spaces: start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return out;
  ++p;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
    // The text "7 (a b) S 1 7" yields "S", "1" and "7": the state at index 0, field 4 at index 1.
    if (p > start) out.emplace_back(start, p);
    if (*p == '\n') break;
  }
  return out;
}

double StatField(std::size_t field) {
  // Field numbers as in proc(5); index 0 holds field 3.
  const std::vector<std::string> f = StatFields();
  // Field 22 is read from index 19. The test against 3 comes first because `field` is unsigned and
  // field - 3 would wrap for a smaller one. A field that is absent, or a file that can't be
  // opened, gives 0.
  return field >= 3 && field - 3 < f.size() ? std::strtod(f[field - 3].c_str(), nullptr) : 0;
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Descriptors are listed by number, so this skips just "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory being read
}

double ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // The file counts in pages: 2560 resident pages of 4096 bytes are 10485760 bytes. Fewer than two
  // numbers read gives 0.
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

double BootTime() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return 0;
  char line[256];
  double boot = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The prefix is six characters long with its space, so line + 6 is where the number begins.
    if (std::strncmp(line, "btime ", 6) == 0) {
      boot = std::strtod(line + 6, nullptr);
      break;
    }
  }
  std::fclose(f);
  return boot;
}

}  // namespace

std::string_view BuildVersion() { return VARDELLE_VERSION; }

void AddProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Start time: boot time plus field 22, in clock ticks after boot; fixed for the process.
  const double start = BootTime() + StatField(22) / ticks;
  registry.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {}, ResidentBytes);
  registry.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                        [] { return StatField(23); });
  registry.AddGaugeFunc("process_open_fds", "Open file descriptors.", {}, OpenDescriptors);
  registry.AddGaugeFunc("process_max_fds", "Limit of open file descriptors.", {}, [] {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
  });
  registry.AddGaugeFunc("process_threads", "Threads of the process.", {}, [] { return StatField(20); });
  // Both fields are in clock ticks: at 100 ticks a second, 150 user and 50 system ticks give 2
  // seconds. Each StatField call reads the file anew, so the two values come from reads a moment
  // apart.
  registry.AddCounterFunc("process_cpu_seconds_total", "User and system CPU time in seconds.", {},
                          [ticks] { return (StatField(14) + StatField(15)) / ticks; });
  registry.AddGaugeFunc("process_start_time_seconds", "Start time of the process in Unix seconds.", {},
                        [start] { return start; });
#ifdef NDEBUG
  constexpr std::string_view kBuild = "release";
#else
  constexpr std::string_view kBuild = "debug";
#endif
  // Static because the registry only points at the gauge, which must still exist at scrapes after
  // this function has returned.
  static Gauge one;
  one.Set(1);
  registry.Add("vardelle_build_info", "Always 1; the labels describe the running build.",
               {{"version", BuildVersion()}, {"compiler", __VERSION__}, {"build", kBuild}}, one);
}

}  // namespace vardelle::metrics
