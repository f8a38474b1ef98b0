#pragma once

#include "dashboard/rollup.h"

// The quality report's rollup tables and how the events fold into them.
namespace vardelle::dashboard {

const ReportRollup& QualityRollup();

}  // namespace vardelle::dashboard
