// The dense walk on one thread, several consecutive columns reduced at once (batch_reduce.hpp):
// each pivot that neighbouring columns share is read once for all of them. The outputs are
// those of the walk that reduces one column at a time: the columns are committed in walk order
// (their pivots counted and folded then), and a batch never holds more columns than the pivot
// memory guard leaves room for at the support limit, so the guard only ever judges a batch of
// one column, as that walk does. A limit stops the walk after the same column: the columns of
// its batch behind it are dropped (pivots they made stay in the store uncounted, within the
// guard's room).
#pragma once

#include <cstdint>

#include "rank/kernels/batch_reduce.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/walks/dense_case.hpp"
#include "rank/walks/dense_walk.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank {

// The batch the walk on one thread takes unless told: up to kDefaultBatchColumns columns, fewer
// where their accumulators together would pass kBatchAccumulatorRoom bytes (so that they stay
// in the caches and the walk's memory grows by a bounded amount).
inline constexpr std::uint32_t kDefaultBatch = 0xFFFFFFFFu;
inline constexpr std::uint32_t kDefaultBatchColumns = 32;
inline constexpr std::uint64_t kBatchAccumulatorRoom = std::uint64_t{8} << 20;

// The columns of the default batch for accumulators of the given bytes.
inline std::uint32_t default_batch_columns(std::uint64_t accumulator_bytes) {
  const std::uint64_t fit = kBatchAccumulatorRoom / (accumulator_bytes > 0 ? accumulator_bytes : 1);
  return static_cast<std::uint32_t>(fit < 1                      ? 1
                                    : fit > kDefaultBatchColumns ? kDefaultBatchColumns
                                                                 : fit);
}

// Walks every label of dense in walk order, up to batch columns at a time (kDefaultBatch: the
// default batch), under the limits,
// adding to result what the one-thread dense walk adds (elimination_seconds included).
// fold_thread says where the fingerprints are folded, as for that walk. record, when given,
// receives the steps of every committed column. cuts, when given, takes the walk's
// checkpoints at the ends of its batches and may hold the point it resumes from
// (walk_cuts.hpp): the walk then starts at result.processed_columns with the checkpoint's store.
void batch_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                      WalkClock::time_point case_start, std::uint32_t batch, FoldThread fold_thread,
                      RankResult& result, ReductionStats* stats, BatchStats* batch_stats,
                      StepRecord* record = nullptr, WalkCuts* cuts = nullptr);

}  // namespace conirank
