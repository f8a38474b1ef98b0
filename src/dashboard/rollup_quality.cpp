#include "dashboard/rollup_quality.h"

namespace vardelle::dashboard {
namespace {

std::vector<Statement> fold(const FoldSlice& /*slice*/) { return {}; }

}  // namespace

const ReportRollup& QualityRollup() {
  static const ReportRollup rollup{.tables = {}, .fold = fold};
  return rollup;
}

}  // namespace vardelle::dashboard
