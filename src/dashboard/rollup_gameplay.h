#pragma once

#include "dashboard/rollup.h"

// The gameplay report's rollup tables and how the events fold into them.
namespace vardelle::dashboard {

const ReportRollup& GameplayRollup();

}  // namespace vardelle::dashboard
