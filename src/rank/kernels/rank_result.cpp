/*
 * Tests completion first, because a walk stopped on its last column can still match the expected
 * count.
 */
#include "rank/kernels/rank_result.hpp"

namespace conirank {

const char* decide_verdict(const RankResult& r, std::int64_t expected_columns) {
  if (!r.completed) return kVerdictUnresolved;
  if (r.processed_columns != static_cast<std::uint64_t>(expected_columns)) {
    return kVerdictEnumeration;
  }
  // Full rank means each column gave a pivot.
  if (r.rank == static_cast<std::uint64_t>(expected_columns)) return kVerdictProved;
  return kVerdictDeficient;
}

}  // namespace conirank
