#include "common/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace vardelle::common {

void ReturnFreeMemory() { (void)malloc_trim(0); }

std::optional<std::size_t> ResidentBytes() {
  // statm: "size resident shared ..." in pages. No stream: this runs twice a second.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 128> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  (void)std::strtoull(buf.data(), &end, 10);
  if (end == buf.data() || *end != ' ') return std::nullopt;
  const char* resident = end + 1;
  const unsigned long long pages = std::strtoull(resident, &end, 10);
  if (end == resident) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

bool TrimPolicy::Due(std::optional<std::size_t> resident, Clock::time_point now) {
  bool due = now - last_ >= interval_;
  if (resident.has_value() && !due && now - last_ >= settle_) {
    if (!level_.has_value() || *resident < *level_) level_ = resident;
    due = *resident >= *level_ + growth_;
  }
  if (!due) return false;
  last_ = now;
  level_.reset();
  return true;
}

void LimitMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace vardelle::common
