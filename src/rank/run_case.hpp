// One case (m, t): the column walk under the resource limits, the verdict and the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rank/matrix_export.hpp"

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
  std::uint64_t raw_hash = 0;           // fold of every assembled column, from the fingerprint seed
  std::uint64_t echelon_hash = 0;       // fold of every stored pivot, from the fingerprint seed
  std::vector<std::uint64_t> pivot_rows_in_column_order;  // leading key of each pivot, in order
  std::vector<std::int64_t> layer_columns;                // visited columns per layer index i
};

inline constexpr const char* kVerdictProved = "PROVED_FULL_COLUMN_RANK_MOD_5";
inline constexpr const char* kVerdictDeficient = "NOT_PROVED_RANK_DEFICIENT_MOD_5";
inline constexpr const char* kVerdictEnumeration = "INTERNAL_ENUMERATION_ERROR";
inline constexpr const char* kVerdictUnresolved = "UNRESOLVED_RESOURCE_LIMIT";

// processed_columns - rank for a completed walk; 0 for a walk a limit stopped.
inline std::uint64_t nullity(const RankResult& result) {
  return result.completed ? result.processed_columns - result.rank : 0;
}

// The verdict of a finished walk, first match wins: stopped, count mismatch, full rank, else
// rank deficient.
const char* decide_verdict(const RankResult& result, std::int64_t expected_columns);

// Called when a PROGRESS line is due: the result so far, the layer index of the column just
// visited and the seconds since the case start.
using ProgressSink = std::function<void(const RankResult&, std::int32_t, double)>;

struct ReductionStats;

// How the walk assembles and reduces its columns. Both give the same result bit for bit; the
// dense path numbers the case's rows first and falls back to the plain path when some row does
// not fit the row key (the plain column assembly then fails on it as usual).
enum class ReductionPath { dense, plain };

// Where the dense path folds the two fingerprints: on a second thread whenever the process may
// run on two processors and a thread starts (automatic), on the walk's own thread (off), or on
// a second thread whenever one starts (on). The fingerprints are the same either way.
enum class FoldThread { automatic, off, on };

struct WalkOptions {
  ReductionPath path = ReductionPath::dense;
  ReductionStats* stats = nullptr;  // work counters of the dense path, when given
  FoldThread fold_thread = FoldThread::automatic;
  // Builds the whole tables even when the time budget runs out during the build (which
  // otherwise ends the build there and walks only the prefix the budget leaves): the same
  // outputs but for the seconds, the reference that tests compare against.
  bool build_to_the_end = false;
};

// The case's build and column walk for a validated case with its expected column count (no
// CASE or RESULT line): builds both charts and factor tables, walks every label under the
// limits and returns the result, with build_seconds and elimination_seconds set. progress may
// be empty.
RankResult walk_case(std::int32_t m, std::int32_t t, std::int64_t expected_columns,
                     const Limits& limits, const ProgressSink& progress,
                     const WalkOptions& options = {});

// Fails with "invalid (m,t)" unless m >= 1 and 1 <= t <= 3m.
void validate_case(std::int32_t m, std::int32_t t);

// The PROGRESS line (with its newline) and the RESULT line (with its newline).
std::string progress_line(const RankResult& result, std::int32_t i, double elapsed);
std::string result_line(const RankResult& result, const std::string& verdict);

// Runs the case and returns the exit status: 0 proved, 3 completed without proof, 4 stopped by
// a limit. Prints CASE and RESULT on standard output and PROGRESS on standard error, and writes
// the certificate when certificate_path is not empty, then the matrix exports that exports
// names. Fails with "invalid (m,t)" unless m >= 1 and 1 <= t <= 3m, before printing anything.
int run_case(std::int32_t m, std::int32_t t, const Limits& limits,
             const std::string& certificate_path, const MatrixExport& exports = {});

}  // namespace conirank
