#pragma once

#include <chrono>

// The process's hold on freed memory.
namespace vardelle::common {

// How often the service hands freed heap memory back to the system.
inline constexpr std::chrono::seconds kMemoryTrimInterval{30};

// Returns the free pages of every malloc arena to the system. Each worker thread allocates from
// an arena of its own, and a report's transient rows leave each arena holding its peak, so
// without this the resident size climbs to workers x largest answer and stays there.
void ReturnFreeMemory();

}  // namespace vardelle::common
