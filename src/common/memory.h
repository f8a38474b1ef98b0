#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// The process's hold on freed memory.
namespace vardelle::common {

// How often the service hands freed heap memory back to the system at the latest.
inline constexpr std::chrono::seconds kMemoryTrimInterval{30};
// How often it looks at its resident size, to hand memory back as soon as a burst of work
// (a report's transient rows) has left some behind.
inline constexpr std::chrono::milliseconds kMemoryCheckInterval{500};
// Growth of the resident size over its level since the last hand-back that calls for one.
inline constexpr std::size_t kMemoryTrimGrowth = 2 * 1024 * 1024;
// After a hand-back, how long the resident size is left to settle before it sets the level.
inline constexpr std::chrono::seconds kMemoryTrimSettle{1};

// Returns the free pages of every malloc arena to the system. A report's transient rows leave
// the arena they were made in holding its peak, so without this the resident size climbs to
// arenas x largest answer and stays there.
void ReturnFreeMemory();

// The process's resident size in bytes (/proc/self/statm), nullopt when it cannot be read.
std::optional<std::size_t> ResidentBytes();

// When to call ReturnFreeMemory, from the resident size sampled every kMemoryCheckInterval:
// once it is `growth` above its level (the lowest sample since the last hand-back), or
// `interval` after the last one. Right after a hand-back the threads touch again the free
// pages they reuse at once: the samples of the first `settle` after one do not set the level,
// so that this does not call for another.
class TrimPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  TrimPolicy(std::size_t growth, Clock::duration interval, Clock::duration settle, Clock::time_point start)
      : growth_(growth), interval_(interval), settle_(settle), last_(start) {}

  // Whether to hand memory back now; `resident` nullopt: by the interval alone. A true answer
  // counts as a hand-back done at `now`.
  bool Due(std::optional<std::size_t> resident, Clock::time_point now);

 private:
  std::size_t growth_;
  Clock::duration interval_;
  Clock::duration settle_;
  Clock::time_point last_;
  std::optional<std::size_t> level_;
};

// Malloc arenas at most. Glibc makes up to 8 per core, one per thread here (78 threads): each
// keeps the holes of its own peaks, and the partly used pages around them stay resident after
// a trim, so the resident size grew with every arena a report's rows had passed through.
inline constexpr int kMallocArenas = 4;

// Caps malloc's arenas at kMallocArenas; to be called before the first thread starts. Does
// nothing when the environment sets a cap (MALLOC_ARENA_MAX, GLIBC_TUNABLES).
void LimitMallocArenas();

}  // namespace vardelle::common
