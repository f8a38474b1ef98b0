/*
 * Adjusts the shared budget by the difference only, and records the new share once that has
 * succeeded.
 */
#include "http/body_limit.h"

namespace vardelle::http::detail {

bool MatchShare(BodyBudget& budget, std::size_t& reserved, std::size_t held) {
  if (held < reserved) {
    budget.Release(reserved - held);
  } else if (held > reserved && !budget.TryReserve(held - reserved)) {
    return false;
  }
  reserved = held;
  return true;
}

}  // namespace vardelle::http::detail
