#pragma once

#include <string>

#include "config/config.h"
#include "startup/check.h"

namespace vardelle::startup {

// `-rebuild-reports FROM TO`: brings the report rollups up to date, then re-folds the business
// days FROM..TO (YYYY-MM-DD) from the events, for events written to the table by hand. Prints
// what it did or why it failed; returns the exit status (0 done, 1 failed, 2 bad days).
int RebuildReports(const config::Config& cfg, Dependencies& deps, const std::string& from, const std::string& to);

}  // namespace vardelle::startup
