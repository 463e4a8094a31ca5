// Library code that only the tests, the fuzzers and the benchmarks use: second ways to compute
// what the library computes, and ways in to the dense reduction from plain sparse columns.
#pragma once

#include <cstdint>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/monomials.hpp"
#include "columns/row_index.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/rank_result.hpp"

namespace conirank::testing {

// The number of column labels of (m, t) summed layer by layer (one step per layer); the
// reference for the closed form of expected_column_count.
WideCount expected_column_count_by_layers(std::int32_t m, std::int32_t t);

// The dense row of (block, chart, velocity, base0, base1) with normal order min(base0, base1)
// below the number of normal orders, or kNoRow when the index has no such row.
inline std::uint32_t dense_row(const RowIndex& index, std::int64_t block, std::int64_t chart,
                               std::int64_t velocity, std::int64_t base0, std::int64_t base1) {
  const std::int64_t normal_order = base0 <= base1 ? base0 : base1;
  const std::int64_t arm = base0 == normal_order ? 0 : 1;
  const std::int64_t free = arm == 0 ? base1 : base0;
  if (block < 0 || block > index.q || velocity < 0 || velocity >= index.velocities ||
      normal_order < 0 || normal_order >= index.normal_orders) {
    return kNoRow;
  }
  const RowLine& line = index.lines[line_id(index, block, normal_order, chart, velocity, arm)];
  if (free < line.lo || free > line.hi) return kNoRow;
  return index.cells[line.cell_offset + static_cast<std::size_t>(free - line.lo)];
}

// A dense pivot store with its accumulator, for reducing sparse columns one by one.
struct DenseReducer {
  DensePivotStore store;
  std::vector<std::uint8_t> acc;
  PivotEntries pivot;  // the entries of the last new pivot
};

// A reducer for the dense rows numbered by row_keys (strictly ascending).
DenseReducer make_dense_reducer(const std::vector<std::uint64_t>& row_keys);

// reduce_dense_column for a nonempty SparseColumn whose keys are all in row_keys (the dense
// rows of the reducer), the new pivot folded into result.echelon_hash by its caller's rule
// (leading key, size, entries). Fails with "column key outside the dense row numbering"
// otherwise.
ReduceOutcome reduce_sparse_column_dense(const SparseColumn& C,
                                         const std::vector<std::uint64_t>& row_keys,
                                         const Limits& limits, RankResult& result,
                                         DenseReducer& reducer);

// The stored pivot number n as a SparseColumn (keys from row_keys).
SparseColumn dense_pivot_column(const DensePivotStore& store,
                                const std::vector<std::uint64_t>& row_keys, std::size_t n);

}  // namespace conirank::testing
