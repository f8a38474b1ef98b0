#include "dashboard/rollup_gameplay.h"

namespace vardelle::dashboard {
namespace {

std::vector<Statement> fold(const FoldSlice& /*slice*/) { return {}; }

}  // namespace

const ReportRollup& GameplayRollup() {
  static const ReportRollup rollup{.tables = {}, .fold = fold};
  return rollup;
}

}  // namespace vardelle::dashboard
