// Sparse elimination modulo 5 over dense rows, with the same outcomes, counters and folds as
// reduce_column. The column being reduced lives in a dense accumulator (one coefficient byte per
// row) with an exact count of its nonzero rows; a pivot is found by an array lookup on its
// leading row and subtracted by one pass over its entries; the next leading row is the next
// nonzero byte of the accumulator. Pivots are stored as one 32-bit word per entry,
// (row << 2) | (coefficient - 1), in shared arenas without spare room.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/assemble.hpp"
#include "rank/eliminate.hpp"
#include "rank/run_case.hpp"

namespace conirank {

inline constexpr std::uint32_t kNoPivot = 0xFFFFFFFFu;

// One stored pivot: size packed words (row << 2) | (coefficient - 1), rows ascending, the first
// the leading row with coefficient 1.
struct PivotSpan {
  const std::uint32_t* entries = nullptr;
  std::uint32_t size = 0;
};

struct FastPivotStore {
  std::vector<std::uint8_t> acc;        // one byte per dense row plus padding; zero between columns
  std::vector<std::uint32_t> pivot_of;  // dense row -> pivot number, or kNoPivot
  std::vector<PivotSpan> pivots;        // in storage order
  std::vector<std::unique_ptr<std::uint32_t[]>> chunks;  // arenas holding the pivot entries
  std::uint32_t* chunk_next = nullptr;                   // free room of the newest arena
  std::size_t chunk_room = 0;
};

// Counters of the work of the reductions, for measurements.
struct ReductionStats {
  std::uint64_t reductions = 0;      // columns reduced
  std::uint64_t steps = 0;           // pivot subtractions
  std::uint64_t pivot_entries = 0;   // sum of the pivot lengths over the steps
  std::uint64_t column_entries = 0;  // sum of the column supports over the steps
  std::uint64_t longest_pivot = 0;   // longest pivot met in a step
  std::uint64_t scanned_bytes = 0;   // accumulator bytes passed looking for leading rows
  std::uint64_t gathered_bytes = 0;  // accumulator bytes passed collecting new pivots
};

// A store for rows dense rows, with room for expected_columns pivots.
FastPivotStore make_fast_pivot_store(std::size_t rows, std::int64_t expected_columns);

// Reduces the column held in store.acc: count nonzero rows, the smallest lead, none above hi
// (count >= 1). Ends as reduce_column does, with the same updates of result (row_keys gives the
// row key of each dense row, for the echelon fold and pivot_rows_in_column_order). store.acc is
// zero again afterwards whatever the outcome. stats, when given, is added to.
ReduceOutcome reduce_dense_column(FastPivotStore& store, const std::vector<std::uint64_t>& row_keys,
                                  std::uint64_t count, std::uint32_t lead, std::uint32_t hi,
                                  const Limits& limits, RankResult& result,
                                  ReductionStats* stats = nullptr);

// reduce_dense_column for a SparseColumn whose keys are all in row_keys (strictly ascending, the
// dense rows of store). Fails with "column key outside the dense row numbering" otherwise.
ReduceOutcome reduce_column_fast(const SparseColumn& C, const std::vector<std::uint64_t>& row_keys,
                                 const Limits& limits, RankResult& result, FastPivotStore& store);

// The stored pivot number n as a SparseColumn (keys from row_keys).
SparseColumn fast_pivot_column(const FastPivotStore& store,
                               const std::vector<std::uint64_t>& row_keys, std::size_t n);

}  // namespace conirank
