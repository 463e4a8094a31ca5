// One case (m, t): the column walk under the resource limits, the verdict and the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conirank {

struct Limits {
  double max_seconds = 0;                        // wall budget from case start; <= 0 or NaN: none
  std::uint64_t max_support = 4000000;           // most entries of a column at any reduction step
  std::uint64_t max_pivot_nonzeros = 250000000;  // most entries of all stored pivots together
};

struct RankResult {
  std::uint64_t processed_columns = 0;  // columns visited by the walk
  std::uint64_t rank = 0;               // pivots stored
  std::uint64_t zero_columns = 0;       // columns empty as assembled
  std::uint64_t peak_support = 0;       // largest support at the start of a reduction step
  std::uint64_t pivot_nonzeros = 0;     // entries of all stored pivots
  bool completed = true;                // false once a limit stopped the walk
  std::string stop_reason;              // "column_support_limit", "pivot_memory_guard",
                                        // "wall_time_limit", or empty
  double build_seconds = 0;             // charts and factor tables
  double elimination_seconds = 0;       // the walk
  std::uint64_t raw_hash = 0;           // fold of every assembled column (set to the seed)
  std::uint64_t echelon_hash = 0;       // fold of every stored pivot (set to the seed)
  std::vector<std::uint64_t> pivot_rows_in_column_order;  // leading key of each pivot, in order
  std::vector<std::int64_t> layer_columns;                // visited columns per layer index i
};

inline constexpr const char* kVerdictProved = "PROVED_FULL_COLUMN_RANK_MOD_5";
inline constexpr const char* kVerdictDeficient = "NOT_PROVED_RANK_DEFICIENT_MOD_5";
inline constexpr const char* kVerdictEnumeration = "INTERNAL_ENUMERATION_ERROR";
inline constexpr const char* kVerdictUnresolved = "UNRESOLVED_RESOURCE_LIMIT";

// The verdict of a finished walk, first match wins: stopped, count mismatch, full rank, else
// rank deficient.
const char* decide_verdict(const RankResult& result, std::int64_t expected_columns);

// Runs the case and returns the exit status: 0 proved, 3 completed without proof, 4 stopped by
// a limit. Prints CASE and RESULT on standard output and PROGRESS on standard error, and writes
// the certificate when certificate_path is not empty. Fails with "invalid (m,t)" unless
// m >= 1 and 1 <= t <= 3m, before printing anything.
int run_case(std::int32_t m, std::int32_t t, const Limits& limits,
             const std::string& certificate_path);

}  // namespace conirank
