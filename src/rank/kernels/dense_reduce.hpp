// Sparse elimination modulo 5 over dense rows, with the same outcomes, counters and pivots as
// reduce_column. The column being reduced lives in a dense accumulator (one coefficient byte per
// row, see accumulator.hpp) with an exact count of its nonzero rows; a pivot is found by an
// array lookup on its leading row and subtracted window by window (window_kernels.hpp); the
// next leading row is the next nonzero byte of the accumulator.
//
// A reduction is two stages: reduce_steps subtracts pivots while the leading row has one, and
// store_new_pivot makes what is left a pivot. reduce_dense_column runs both for the walk on one
// thread; the walk on several threads runs them with a wait in between (a pivot for the leading
// row may still come from an earlier column).
#pragma once

#include <cstdint>
#include <vector>

#include "rank/kernels/dense_store.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"

namespace conirank {

// Counters of the work of the reductions, for measurements.
struct ReductionStats {
  std::uint64_t assembled_entries = 0;  // entries of the assembled columns
  std::uint64_t reductions = 0;         // columns reduced
  std::uint64_t steps = 0;              // pivot subtractions
  std::uint64_t pivot_entries = 0;      // sum of the pivot lengths over the steps
  std::uint64_t pivot_windows = 0;      // sum of the pivot windows over the steps
  std::uint64_t pivot_bytes = 0;        // sum of the bytes of those windows
  std::uint64_t column_entries = 0;     // sum of the column supports over the steps
  std::uint64_t longest_pivot = 0;      // longest pivot met in a step
  std::uint64_t scanned_bytes = 0;      // accumulator bytes passed looking for leading rows
  std::uint64_t gathered_bytes = 0;     // accumulator bytes passed collecting new pivots
  std::uint64_t stored_windows = 0;     // windows of the stored pivots
  std::uint64_t stored_bytes = 0;       // their bytes
  std::uint64_t guessed_leads = 0;      // steps whose next leading row was fetched ahead
  // On several threads: the times a column waited for an earlier one, the waits that slept,
  // the nanoseconds spent waiting, and the nanoseconds spent storing pivots at the front.
  std::uint64_t waits = 0;
  std::uint64_t sleeps = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t front_ns = 0;
  std::uint64_t raw_fold_ns = 0;      // busy nanoseconds of the raw fold thread
  std::uint64_t echelon_fold_ns = 0;  // busy nanoseconds of the echelon fold thread

  void add(const ReductionStats& other);
};

// A column being reduced in an accumulator: its number of nonzero rows (at least 1), its
// leading row, a row at or above its last nonzero row, and the largest support it had at the
// start of a step so far.
struct ColumnState {
  std::uint64_t count = 0;
  std::uint32_t lead = 0;
  std::uint32_t hi = 0;
  std::uint64_t peak = 0;
};

// How reduce_steps ends: the leading row has no pivot (yet), the column is zero, or its support
// went over max_support (the accumulator is then cleared).
enum class StepsEnd { no_pivot, reduced_to_zero, support_limit };

// Subtracts from the column in acc the pivot of its leading row while there is one, testing the
// support against max_support before every step (recording it in state.peak). Reads the store
// with acquire order, so another thread may add pivots meanwhile. stats, when given, is added
// to; steps, when given, gets a step word (step_record.hpp) for every subtraction.
StepsEnd reduce_steps(const DensePivotStore& store, std::uint8_t* acc, ColumnState& state,
                      std::uint64_t max_support, ReductionStats* stats,
                      std::vector<std::uint32_t>* steps = nullptr);

// A column's new pivot: its entries in ascending dense row, normalised (leading coefficient 1).
struct PivotEntries {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> coeffs;
};

// Packs the column in acc (by layout, in state) as the pivot it becomes, the same for every walk:
// normalised by the inverse of its leading coefficient, its entries collected into entries when
// given (ascending, normalised), then its windows packed at out, which has room for
// window_pack_room(state.count) bytes and kSpanSlack more, and acc cleared. stats, when given,
// counts the accumulator bytes passed and the windows and bytes packed. The span is not yet
// numbered or reachable.
PivotSpan pack_new_pivot(std::uint8_t* out, const AccumulatorLayout& layout, std::uint8_t* acc,
                         const ColumnState& state, PivotEntries* entries, ReductionStats* stats);

// pack_new_pivot into arena. Fails with std::bad_alloc when no arena can be had.
PivotSpan pack_new_pivot(PivotArena& arena, const AccumulatorLayout& layout, std::uint8_t* acc,
                         const ColumnState& state, PivotEntries* entries, ReductionStats* stats);

// What pack_new_pivot counts in stats for the column in state packed as span.
void count_packed_pivot(ReductionStats& stats, const ColumnState& state, const PivotSpan& span);

// Makes the column in acc (whose leading row has no pivot) a pivot: refused by the pivot memory
// guard when result.pivot_nonzeros plus its support exceeds max_pivot_nonzeros (then completed
// and stop_reason are set), else packed into arena by pack_new_pivot and published, with
// pivot_nonzeros, pivot_rows_in_column_order and rank updated. acc is zero afterwards. The
// echelon fold is the caller's: from entries, or from the stored span.
ReduceOutcome store_new_pivot(DensePivotStore& store, PivotArena& arena, std::uint8_t* acc,
                              const std::vector<std::uint64_t>& row_keys, const ColumnState& state,
                              std::uint64_t max_pivot_nonzeros, RankResult& result,
                              ReductionStats* stats, PivotEntries* entries);

// The last stage of store_new_pivot for a column already packed (normalised) as span outside
// the store (a column parked while it waited): the pivot memory guard, then a copy of span in
// arena, its publication and the counts.
ReduceOutcome store_parked_pivot(DensePivotStore& store, PivotArena& arena,
                                 const std::vector<std::uint64_t>& row_keys, const PivotSpan& span,
                                 std::uint64_t max_pivot_nonzeros, RankResult& result);

// Reduces the column held in acc (by store.layout): count nonzero rows, the smallest lead, none
// above hi (count >= 1). Ends as reduce_column does, with the same updates of result (row_keys
// gives the row key of each dense row), except that the echelon fold is the caller's (see
// store_new_pivot). acc is zero again afterwards whatever the outcome. steps, when given,
// receives the column's steps, and its scale and leading row when it becomes a pivot.
ReduceOutcome reduce_dense_column(DensePivotStore& store, std::uint8_t* acc,
                                  const std::vector<std::uint64_t>& row_keys, std::uint64_t count,
                                  std::uint32_t lead, std::uint32_t hi, const Limits& limits,
                                  RankResult& result, ReductionStats* stats = nullptr,
                                  PivotEntries* entries = nullptr, ColumnSteps* steps = nullptr);

// Sets the scale (the inverse of the leading coefficient) and the leading row of the column in
// acc, which is about to become a pivot, in steps.
void note_new_pivot(ColumnSteps& steps, const AccumulatorLayout& layout, const std::uint8_t* acc,
                    std::uint32_t lead);

}  // namespace conirank
