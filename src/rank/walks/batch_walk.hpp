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

namespace conirank {

// Walks every label of dense in walk order, up to batch columns at a time, under the limits,
// adding to result what the one-thread dense walk adds (elimination_seconds included).
// fold_thread says where the fingerprints are folded, as for that walk.
void batch_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                      WalkClock::time_point case_start, std::uint32_t batch, FoldThread fold_thread,
                      RankResult& result, ReductionStats* stats, BatchStats* batch_stats);

}  // namespace conirank
