// One label of the column walk on the dense path, on one thread: assembly into dense rows, the
// raw fold and the dense reduction, with the two fingerprints folded on a second thread when the
// process may use one (FoldWorker).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/dense_assemble.hpp"
#include "columns/factors.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/walks/fold_worker.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank {

// Where the dense path folds the two fingerprints: on a second thread whenever the process may
// run on two processors and a thread starts (automatic), on the walk's own thread (off), or on
// a second thread whenever one starts (on). The fingerprints are the same either way.
enum class FoldThread { automatic, off, on };

struct DenseWalkState {
  const RowIndex* index = nullptr;
  const SortedFactorTable* t1_sorted = nullptr;  // the two factor tables, sorted for assembly
  const SortedFactorTable* y1_sorted = nullptr;
  DensePivotStore store;
  std::vector<std::uint8_t> acc;     // the column being reduced
  std::vector<std::uint64_t> marks;  // assembly scratch, one bit per dense row
  DenseColumn column;                // the column being processed, as assembled
  PivotEntries pivot;                // a new pivot's entries, when the walk folds them itself
  std::vector<std::uint32_t> words;  // entries as entry words for the fold kernel, one per row
  ReductionStats* stats = nullptr;   // optional work counters
  StepRecord* record = nullptr;      // when given, every column's steps are recorded there
  ColumnSteps steps;                 // the steps of the column being reduced, when recorded
  // When given, the walk's checkpoints: a column that stops the walk by the pivot guard or the
  // support limit first writes the cut before it (with case_start the walk's clock).
  WalkCuts* cuts = nullptr;
  WalkClock::time_point case_start{};
  // The folds of both fingerprints when they run on a second thread; declared last, so that it
  // stops before the pivots it reads go away.
  std::unique_ptr<FoldWorker> folds;
};

// The state of a dense walk over index and the sorted tables (which must outlive it). With a
// fold thread (see FoldThread), result's fingerprints are folded on it, starting from the given
// values, and reach result at finish_dense_walk.
DenseWalkState make_dense_walk_state(const RowIndex& index, const SortedFactorTable& t1_sorted,
                                     const SortedFactorTable& y1_sorted, FoldThread fold_thread,
                                     std::uint64_t raw_hash, std::uint64_t echelon_hash);

// Assembles the column of (i, j, monomial), folds it into result.raw_hash and, when it is not
// empty, reduces it. Returns false for an empty column (nothing else is done for it).
bool dense_column_step(DenseWalkState& state, std::int32_t m, std::int32_t i, std::int32_t j,
                       const HomMon& monomial, const Limits& limits, RankResult& result);

// Writes the checkpoint of the cut after the last committed column, elapsed seconds after the
// case start (the folds caught up first when they run on their own thread).
void cut_dense_walk(DenseWalkState& state, RankResult& result, double elapsed);

// Ends the walk: with a fold thread, waits for it and sets result's fingerprints.
void finish_dense_walk(DenseWalkState& state, RankResult& result);

// Whether a second thread for the folds is worth starting: the process may run on at least two
// processors.
bool fold_thread_useful();

}  // namespace conirank
