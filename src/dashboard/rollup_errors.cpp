#include "dashboard/rollup_errors.h"

namespace vardelle::dashboard {
namespace {

std::vector<Statement> fold(const FoldSlice& /*slice*/) { return {}; }

}  // namespace

const ReportRollup& ErrorsRollup() {
  static const ReportRollup rollup{.tables = {}, .fold = fold};
  return rollup;
}

}  // namespace vardelle::dashboard
