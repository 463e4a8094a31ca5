// The reduction of several consecutive columns at once, each in an accumulator of its own,
// with every column taking exactly the steps it takes when reduced alone after the ones before.
//
// Neighbours in walk order share many pivots. A sweep in increasing row order over the batch
// takes, at each round, the smallest leading row r among the batch's columns: when row r has a
// pivot, it is subtracted from every column led by r at once (its windows read and decoded once
// for all of them); when not, the earliest such column becomes row r's pivot and the others led
// by r then subtract it. A column's lead only grows, so when the sweep is at row r no column can
// come back to a row below r, and a pivotless row goes to the column that takes it when the
// columns are reduced one after the other.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/dense_store.hpp"
#include "rank/kernels/window_kernels.hpp"

namespace conirank {

// One accumulator of a batch subtraction: acc - c * P, with the change of acc's number of
// nonzero bytes returned in delta.
struct BatchTarget {
  std::uint8_t* acc = nullptr;
  std::uint32_t c = 0;  // 1..4
  std::int64_t delta = 0;
};

// Subtracts P from each of the n targets with its own multiplier, reading and decoding each of
// P's windows once for all of them; by the given kernel or the widest narrower one the
// processor has. Each target ends as subtract_pivot_windows leaves it.
void subtract_pivot_batch(const PivotSpan& P, BatchTarget* targets, std::uint32_t n,
                          WindowKernel kernel);

// subtract_pivot_batch by the widest kernel.
void subtract_pivot_batch(const PivotSpan& P, BatchTarget* targets, std::uint32_t n);

// One column of a batch: its accumulator and state (count >= 1, lead, hi; peak from 0), and
// how its reduction ended: zero, over the support limit (its accumulator cleared), or as the
// pivot numbered pivot in the store (published, but not counted in any result).
struct BatchColumn {
  std::uint8_t* acc = nullptr;
  ColumnState state;
  ColumnSteps* steps = nullptr;  // when given, the column's steps (cleared first), as
                                 // reduce_dense_column records them
  StepsEnd end = StepsEnd::no_pivot;
  std::uint32_t pivot = kNoPivot;
};

// What the sweeps did: the passes over a pivot (each subtracting it from one or more columns)
// and the windows those passes read, against the steps (column by pivot) they served.
struct BatchStats {
  std::uint64_t passes = 0;
  std::uint64_t pass_windows = 0;
  std::uint64_t rounds = 0;             // rounds of the sweep (smallest leading rows taken)
  std::uint64_t columns = 0;            // the most columns a batch held
  std::uint64_t accumulator_bytes = 0;  // bytes of each column's accumulator
  std::uint64_t sweep_ns = 0;           // time in the sweeps, packing included
  std::uint64_t pack_ns = 0;            // of it, packing new pivots
  std::uint64_t assemble_ns = 0;        // time assembling the columns, outside the sweeps
};

// Room the sweep keeps so that it never allocates while it runs.
struct BatchScratch {
  std::vector<std::uint64_t> active;
  std::vector<std::uint32_t> group;
  std::vector<BatchTarget> targets;
};

// Reduces the n columns (in walk order) against store by the sweep above, under the support
// limit max_support (tested before every step as reduce_steps does). A column that meets a
// pivotless leading row becomes a pivot there: packed into store.arena and published, with its
// entries in entries[b] first when entries is given (n of them). The pivot memory guard is the
// caller's: the sweep stores every pivot it makes. stats and batch_stats, when given, are added
// to (stats counts the steps as the columns reduced one by one would).
void reduce_batch(DensePivotStore& store, BatchColumn* columns, std::uint32_t n,
                  std::uint64_t max_support, BatchScratch& scratch, PivotEntries* entries,
                  ReductionStats* stats, BatchStats* batch_stats);

}  // namespace conirank
