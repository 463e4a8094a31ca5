// Sparse Gaussian elimination modulo 5, one column at a time against monic stored pivots.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "columns/assemble.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"

namespace conirank {

struct PivotStore {
  std::vector<SparseColumn> pivots;                        // monic pivots in storage order
  std::unordered_map<std::uint64_t, std::uint64_t> index;  // leading key -> position in pivots
};

// Store sized for expected_columns pivots and an index with room for
// floor(1.3 * expected_columns) + 1 keys at load factor 1.0.
PivotStore make_pivot_store(std::int64_t expected_columns);

// Returns C - c*P into out. P is monic with C's leading key; out is key-sorted with
// coefficients in 1..4 and never holds that key. out is cleared and reserved |C| + |P| first.
void subtract_multiple(const SparseColumn& C, std::uint8_t c, const SparseColumn& P,
                       SparseColumn& out);

// Reduces the nonempty column C against store: tests the support against max_support before
// every step (recording peak_support), subtracts the pivot of the leading key until none is
// found, then normalises by inv5 of the leading coefficient and stores the column unless the
// pivot memory guard refuses it. Updates rank, peak_support, pivot_nonzeros,
// pivot_rows_in_column_order, echelon_hash, and on a limit completed and stop_reason. steps,
// when given, receives the column's steps, each pivot named by its position in store.pivots
// (its number in walk order), and the scale of a new pivot.
ReduceOutcome reduce_column(SparseColumn C, const Limits& limits, RankResult& result,
                            PivotStore& store, ColumnSteps* steps = nullptr);

}  // namespace conirank
