#pragma once

#include <functional>

#include "absl/time/time.h"
#include "logger/logger.h"

// Test hook: points the process-wide logger at a file descriptor of the test's choosing.
namespace vardelle::logger {

struct TestOptions {
  // Behave as if standard output were a terminal: coloured levels, stack traces from warn.
  bool terminal = false;
  // Source of entry times; empty: the real clock.
  std::function<absl::Time()> clock{};
  // Repeated error entries within this interval are counted instead of written (see
  // kRepeatInterval); zero: every entry is written, so tests see each one.
  absl::Duration repeat_interval = absl::ZeroDuration();
  Format format = Format::kText;
};

// Installs a logger at `level` writing to `fd` (not owned) with the local zone of this moment.
void InitForTest(Level level, int fd, TestOptions options = {});

}  // namespace vardelle::logger
