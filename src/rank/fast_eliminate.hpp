// Sparse elimination modulo 5 over dense rows, with the same outcomes, counters and folds as
// reduce_column. The column being reduced lives in a dense accumulator (one coefficient byte per
// row) with an exact count of its nonzero rows; a pivot is found by an array lookup on its
// leading row and subtracted by one pass over its entries; the next leading row is the next
// nonzero byte of the accumulator.
//
// The accumulator keeps the even rows in its first half and the odd rows in its second
// (AccumulatorLayout). A pivot is stored as windows of 32 consecutive accumulator bytes: the
// window's first position (32 bits) and the 32 coefficients as 4-bit codes, 0 where the pivot has
// no entry. A window thus holds 32 rows of one parity, every other row over 64; the entries of a
// pivot nearly all fall in such stretches. Windows start at an entry and do not overlap, and a
// subtraction adds 32 bytes at a time, a code 0 leaving its byte unchanged. The pivots of a case
// hold about 16 entries per window, so a stored entry costs about 1.3 bytes. All windows share
// arenas without spare room.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/assemble.hpp"
#include "columns/fast_assemble.hpp"
#include "columns/row_index.hpp"
#include "rank/eliminate.hpp"
#include "rank/run_case.hpp"

namespace conirank {

inline constexpr std::uint32_t kNoPivot = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWindowSlots = 32;
inline constexpr std::uint32_t kWindowCodeBytes = 16;
inline constexpr std::uint32_t kWindowBytes = 4 + kWindowCodeBytes;

// One stored pivot: window w = 0 .. windows - 1 is the 20 bytes at data + 20 w, a 32-bit
// little-endian word (the window's first accumulator position s) and 16 code bytes. The code of
// slot p = 0 .. 31, the coefficient at position s + p, is the low (p < 16) or high (p >= 16) half
// of code byte p mod 16. The windows of the even rows come first, then those of the odd rows,
// each ascending.
struct PivotSpan {
  const std::uint8_t* data = nullptr;
  std::uint32_t windows = 0;
  std::uint32_t size = 0;        // entries (nonzero coefficients)
  std::uint32_t first_row = 0;   // the leading row
  std::uint32_t last_row = 0;    // the largest row with an entry
  std::uint32_t second_row = 0;  // the smallest row after the leading one; kNoRow when none
};

// Frees an arena of pivot windows.
struct ArenaFree {
  void operator()(std::uint8_t* p) const;
};

struct FastPivotStore {
  AccumulatorLayout layout;             // where each dense row sits in acc
  std::vector<std::uint8_t> acc;        // one byte per dense row plus padding; zero between columns
  std::vector<std::uint32_t> pivot_of;  // dense row -> pivot number, or kNoPivot
  std::vector<PivotSpan> pivots;        // in storage order
  std::vector<std::unique_ptr<std::uint8_t, ArenaFree>> arenas;  // hold the pivot windows
  std::uint8_t* arena_next = nullptr;                            // free room of the newest arena
  std::size_t arena_room = 0;
  std::vector<std::uint32_t> new_rows;   // scratch: a new pivot's rows, ascending
  std::vector<std::uint8_t> new_coeffs;  // scratch: its coefficients after normalisation
};

// Counters of the work of the reductions, for measurements.
struct ReductionStats {
  std::uint64_t reductions = 0;      // columns reduced
  std::uint64_t steps = 0;           // pivot subtractions
  std::uint64_t pivot_entries = 0;   // sum of the pivot lengths over the steps
  std::uint64_t pivot_windows = 0;   // sum of the pivot windows over the steps
  std::uint64_t column_entries = 0;  // sum of the column supports over the steps
  std::uint64_t longest_pivot = 0;   // longest pivot met in a step
  std::uint64_t scanned_bytes = 0;   // accumulator bytes passed looking for leading rows
  std::uint64_t gathered_bytes = 0;  // accumulator bytes passed collecting new pivots
  std::uint64_t stored_windows = 0;  // windows of the stored pivots
  std::uint64_t guessed_leads = 0;   // steps whose next leading row was fetched ahead
};

// Who folds a new pivot into echelon_hash: the reduction itself; its caller, which then finds
// the pivot's entries in store.new_rows and store.new_coeffs and must fold them (leading key,
// size, entries) before the next reduction; or its caller from the stored windows
// (store.pivots.back()), store.new_rows and store.new_coeffs being left as they were.
enum class EchelonFold { in_reduction, by_caller, from_windows };

// A store for rows dense rows, with room for expected_columns pivots.
FastPivotStore make_fast_pivot_store(std::size_t rows, std::int64_t expected_columns);

// Reduces the column held in store.acc (by store.layout): count nonzero rows, the smallest lead,
// none above hi (count >= 1). Ends as reduce_column does, with the same updates of result
// (row_keys gives the row key of each dense row, for the echelon fold and
// pivot_rows_in_column_order). store.acc is zero again afterwards whatever the outcome. stats,
// when given, is added to.
ReduceOutcome reduce_dense_column(FastPivotStore& store, const std::vector<std::uint64_t>& row_keys,
                                  std::uint64_t count, std::uint32_t lead, std::uint32_t hi,
                                  const Limits& limits, RankResult& result,
                                  ReductionStats* stats = nullptr,
                                  EchelonFold fold = EchelonFold::in_reduction);

// reduce_dense_column for a nonempty SparseColumn whose keys are all in row_keys (strictly
// ascending, the dense rows of store). Fails with "column key outside the dense row numbering"
// otherwise.
ReduceOutcome reduce_column_fast(const SparseColumn& C, const std::vector<std::uint64_t>& row_keys,
                                 const Limits& limits, RankResult& result, FastPivotStore& store);

// The s nonzero rows at or after lead of an accumulator of the given layout, ascending, with
// their coefficients times v (mod 5), into rows[0 .. s-1] and coeffs[0 .. s-1]; with clear,
// their bytes are zeroed.
void collect_rows(std::uint8_t* acc, const AccumulatorLayout& layout, std::uint32_t lead,
                  std::uint64_t s, std::uint8_t v, bool clear, std::uint32_t* rows,
                  std::uint8_t* coeffs);

// The ways to subtract a pivot's windows; the reduction uses the widest the processor has.
enum class WindowKernel { scalar, ssse3, avx2 };

// acc - c * P on the bytes of P's windows (c in 1..4), returning the change of the number of
// nonzero bytes, by the given kernel or the widest narrower one the processor has. All give the
// same bytes.
std::int64_t subtract_pivot_windows(std::uint8_t* acc, const PivotSpan& P, std::uint32_t c,
                                    WindowKernel kernel);

// The 32 accumulator bytes at a (each 0..4), times v (mod 5), as the 16 code bytes of a window
// at codes; the bytes at a are cleared. Returns one bit per nonzero byte. The same for every
// kernel.
std::uint32_t take_window(std::uint8_t* a, std::uint8_t v, std::uint8_t* codes,
                          WindowKernel kernel);

// The stored pivot number n as a SparseColumn (keys from row_keys).
SparseColumn fast_pivot_column(const FastPivotStore& store,
                               const std::vector<std::uint64_t>& row_keys, std::size_t n);

}  // namespace conirank
