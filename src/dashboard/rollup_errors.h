#pragma once

#include "dashboard/rollup.h"

// The errors report's rollup tables and how the events fold into them.
namespace vardelle::dashboard {

const ReportRollup& ErrorsRollup();

}  // namespace vardelle::dashboard
