// The records of one case run: the limits it runs under, the result it builds up, the verdicts
// and stop reasons it can end with. The reductions, the case driver, the certificate and the
// certificate check all speak in these terms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace conirank {

struct Limits {
  double max_seconds = 0;                        // wall budget from case start; <= 0 or NaN: none
  std::uint64_t max_support = 4000000;           // most entries of a column at any reduction step
  std::uint64_t max_pivot_nonzeros = 250000000;  // most entries of all stored pivots together
};

inline constexpr const char* kStopSupport = "column_support_limit";
inline constexpr const char* kStopPivotGuard = "pivot_memory_guard";
inline constexpr const char* kStopWallTime = "wall_time_limit";

struct RankResult {
  std::uint64_t processed_columns = 0;  // columns visited by the walk
  std::uint64_t rank = 0;               // pivots stored
  std::uint64_t zero_columns = 0;       // columns empty as assembled
  std::uint64_t peak_support = 0;       // largest support at the start of a reduction step
  std::uint64_t pivot_nonzeros = 0;     // entries of all stored pivots
  bool completed = true;                // false once a limit stopped the walk
  std::string stop_reason;              // kStopSupport, kStopPivotGuard, kStopWallTime, or empty
  double build_seconds = 0;             // charts, factor tables and the row numbering
  double elimination_seconds = 0;       // the walk
  std::uint64_t raw_hash = 0;           // fold of every assembled column, from the fingerprint seed
  std::uint64_t echelon_hash = 0;       // fold of every stored pivot, from the fingerprint seed
  std::vector<std::uint64_t> pivot_rows_in_column_order;  // leading key of each pivot, in order
  std::vector<std::int64_t> layer_columns;                // visited columns per layer index i
  std::uint64_t refused_pivot_entries = 0;  // entries of the pivot the memory guard refused
  std::uint64_t case_rows = 0;  // rows of the case's dense numbering, the most any column holds
                                // (0: the rows were not numbered)
};

inline constexpr const char* kVerdictProved = "PROVED_FULL_COLUMN_RANK_MOD_5";
inline constexpr const char* kVerdictDeficient = "NOT_PROVED_RANK_DEFICIENT_MOD_5";
inline constexpr const char* kVerdictEnumeration = "INTERNAL_ENUMERATION_ERROR";
inline constexpr const char* kVerdictUnresolved = "UNRESOLVED_RESOURCE_LIMIT";

// How one reduction of a column ends.
enum class ReduceOutcome { new_pivot, reduced_to_zero, support_limit, pivot_memory_guard };

// Called when a PROGRESS line is due: the result so far, the layer index of the column just
// visited and the seconds since the case start.
using ProgressSink = std::function<void(const RankResult&, std::int32_t, double)>;

// The end of a nonempty column's visit, in walk order, elapsed seconds after the case start: the
// wall budget stops the walk there once spent, and PROGRESS is due every 250 columns and at a
// stop.
inline void end_nonempty_column(RankResult& result, const Limits& limits,
                                const ProgressSink& progress, std::int32_t layer, double elapsed) {
  if (result.completed && limits.max_seconds > 0 && elapsed > limits.max_seconds) {
    result.completed = false;
    result.stop_reason = kStopWallTime;
  }
  if ((result.processed_columns % 250 == 0 || !result.completed) && progress) {
    progress(result, layer, elapsed);
  }
}

// Whether the pivot memory guard refuses a new pivot of s entries: the stored entries and s
// together would exceed max_pivot_nonzeros (or 64 bits). A refusal stops the walk, recorded in
// result with the size of the refused pivot.
inline bool pivot_guard_refuses(RankResult& result, std::uint64_t s,
                                std::uint64_t max_pivot_nonzeros) {
  if (result.pivot_nonzeros + s <= max_pivot_nonzeros &&
      result.pivot_nonzeros + s >= result.pivot_nonzeros) {
    return false;
  }
  result.completed = false;
  result.stop_reason = kStopPivotGuard;
  result.refused_pivot_entries = s;
  return true;
}

// Counts a new pivot of s entries whose leading row has the key leading_key, in walk order.
inline void count_new_pivot(RankResult& result, std::uint64_t s, std::uint64_t leading_key) {
  result.pivot_nonzeros += s;
  result.pivot_rows_in_column_order.push_back(leading_key);
  result.rank += 1;
}

// How a column's visit ended, as its commit needs it: its layer, whether it was empty, the
// largest support it had at the start of a step, and whether it went over the support limit.
struct ColumnEnd {
  std::int32_t layer = 0;
  bool empty = false;
  std::uint64_t peak = 0;
  bool over_support = false;
};

// The commit of one column, in walk order, elapsed seconds after the case start, the same for
// every walk: it is counted (with its layer, and as a zero column when empty); a nonempty one
// raises the peak support, stops the walk when over the support limit, and ends as
// end_nonempty_column. A new pivot is counted (or refused by the guard) before. Returns whether
// the walk goes on.
inline bool commit_column(RankResult& result, const Limits& limits, const ProgressSink& progress,
                          const ColumnEnd& end, double elapsed) {
  result.processed_columns += 1;
  result.layer_columns[static_cast<std::size_t>(end.layer)] += 1;
  if (end.empty) {
    result.zero_columns += 1;
    return result.completed;
  }
  result.peak_support = std::max(result.peak_support, end.peak);
  if (end.over_support) {
    result.completed = false;
    result.stop_reason = kStopSupport;
  }
  end_nonempty_column(result, limits, progress, end.layer, elapsed);
  return result.completed;
}

// processed_columns - rank for a completed walk; 0 for a walk a limit stopped.
inline std::uint64_t nullity(const RankResult& result) {
  return result.completed ? result.processed_columns - result.rank : 0;
}

// The verdict of a finished walk, first match wins: stopped, count mismatch, full rank, else
// rank deficient.
const char* decide_verdict(const RankResult& result, std::int64_t expected_columns);

}  // namespace conirank
