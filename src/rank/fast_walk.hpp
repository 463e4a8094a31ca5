// One label of the column walk on the dense path: assembly into dense rows, the raw fold and the
// dense reduction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/factors.hpp"
#include "columns/fast_assemble.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/fast_eliminate.hpp"
#include "rank/fold_worker.hpp"
#include "rank/run_case.hpp"

namespace conirank {

struct FastWalkState {
  RowIndex index;
  SortedFactorTable t1_sorted;  // the two factor tables, sorted for assembly
  SortedFactorTable y1_sorted;
  FastPivotStore store;
  std::vector<std::uint64_t> marks;  // assembly scratch, one bit per dense row
  DenseColumn column;                // the column being processed
  ReductionStats* stats = nullptr;   // optional work counters
  // The folds of both fingerprints when they run on a second thread; declared last, so that it
  // stops before the row keys it reads go away.
  std::unique_ptr<FoldWorker> folds;
};

// The state of a dense walk. With a fold thread (see FoldThread), result's fingerprints are
// folded on it, starting from the given values, and reach result at finish_fast_walk.
FastWalkState make_fast_walk_state(RowIndex index, const FactorTable& t1_table,
                                   const FactorTable& y1_table, std::int64_t expected_columns,
                                   FoldThread fold_thread, std::uint64_t raw_hash,
                                   std::uint64_t echelon_hash);

// Assembles the column of (i, j, monomial), folds it into result.raw_hash and, when it is not
// empty, reduces it. Returns false for an empty column (nothing else is done for it).
bool fast_column_step(FastWalkState& state, std::int32_t m, std::int32_t i, std::int32_t j,
                      const HomMon& monomial, const Limits& limits, RankResult& result);

// Ends the walk: with a fold thread, waits for it and sets result's fingerprints.
void finish_fast_walk(FastWalkState& state, RankResult& result);

}  // namespace conirank
