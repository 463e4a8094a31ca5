// The dense column walk of one case on several threads, with every result the one-thread walk
// gives, bit for bit.
//
// Workers take the columns in walk order, each assembling its column into an accumulator of its
// own and reducing it against the one shared pivot store, which only grows: a pivot, once
// published, never changes. A column's reduction meets exactly the pivots it meets on one
// thread, by one rule: a column becomes a new pivot only when every earlier column is committed
// (it is then the front of the walk). A leading row without a pivot therefore makes a column
// wait until either an earlier column publishes that row's pivot or the column reaches the
// front; any pivot found belongs to an earlier column, and the one at a row is the only one
// that row will ever have.
//
// Columns are committed in walk order, under one lock: the counts, the peak support, the limits,
// the clock test and the PROGRESS calls happen there, for each column as the one-thread walk
// does them. Two more threads fold the fingerprints in walk order, each a chain no thread can
// share: from the entries each column's worker leaves in the column's slot (as assembled, and
// as the pivot it became), once the column is committed. When a limit stops the walk, the
// columns after the stopping one are dropped: none of them can have stored a pivot.
//
// A column that must wait does not hold its worker: it parks, packed in its slot as the pivot
// it would become, and the worker takes other work (a column made resumable, else the next
// one in walk order, at most a window of columns ahead of the front). The front publishes the
// pivot of its row and makes every column parked at that row resumable; whoever commits the
// column before a parked one publishes it, packed as it is, or takes it on when its row has got
// a pivot meanwhile. So nothing on the walk's critical path waits for a thread to wake up.
//
// A worker with nothing to do, and a fold that has caught up, spins for a bounded time and
// then sleeps until work comes, woken by whoever makes it: the walk takes no more than its
// share of a machine that others use too, and more threads than processors cost only their
// share.
//
// Memory: one accumulator, assembly scratch and arena per worker, and a fixed ring of column
// slots (each keeping the entries of one column until both folds have read them, and the
// windows of the column while it is parked; the room of a large column is given back when its
// slot is handed on, see parallel_slot_room); the pivots are stored once, as on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/walks/dense_case.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank {

// Where a worker of the walk spent its time, kept when the work counters are asked for. The
// parts are disjoint spans of busy_ns, but for the two sleeps, which are parts of idle_ns.
struct WorkerTimes {
  std::uint64_t busy_ns = 0;          // the worker's whole time in the walk
  std::uint64_t assemble_ns = 0;      // assembling fresh columns
  std::uint64_t reduce_ns = 0;        // subtracting pivots (the steps)
  std::uint64_t pack_ns = 0;          // packing columns to park them, and unpacking them
  std::uint64_t idle_ns = 0;          // looking for work, spinning and sleeping without any
  std::uint64_t sleep_window_ns = 0;  // of it, sleeping with the window of columns full
  std::uint64_t sleep_folds_ns = 0;   // sleeping with the next column's slot held by the folds
  std::uint64_t front_wait_ns = 0;    // next to the front, spinning for a pivot before parking
  std::uint64_t front_ns = 0;         // storing new pivots at the front
  std::uint64_t commit_ns = 0;        // committing (with publishing parked columns that reach it)
};

// How the threads of a walk waited: columns parked (packed) while they waited and taken on again
// (the pivot of their row came first), and the times a worker with nothing to do and a fold
// that had caught up slept; and the parked columns published at the front as they were packed.
// With the work counters asked for too: where each worker's time went.
struct WalkWaits {
  std::uint64_t packs = 0;
  std::uint64_t unpacks = 0;
  std::uint64_t parked_published = 0;
  std::uint64_t worker_sleeps = 0;
  std::uint64_t fold_sleeps = 0;
  std::vector<WorkerTimes> workers;  // one a worker, appended to, when the stats are given
};

// Points of the walk where a test holds a thread, standing in for the system taking its
// processor away there; each is called on the thread that reached the point. The tool gives none.
struct ParallelWalkHooks {
  // A worker's scan saw column p resumable and is about to take it.
  std::function<void(std::uint64_t p)> before_take_resumable;
  // Column p has parked at row (before it looks once more for the row's pivot and the front).
  std::function<void(std::uint64_t p, std::uint32_t row)> parked;
  // The front, having given row its pivot, saw column p parked at row and is about to make it
  // resumable.
  std::function<void(std::uint64_t p, std::uint32_t row)> before_make_resumable;
  // Column p, parked at row, was made resumable (by the front, row having got a pivot).
  std::function<void(std::uint64_t p, std::uint32_t row)> made_resumable;
  // Column n was taken as a new column: its slot now holds it.
  std::function<void(std::uint64_t n)> taken_fresh;
};

// The ring of column slots of a walk on workers threads: slot c mod the count holds column c.
constexpr std::uint64_t parallel_slot_count(unsigned workers) {
  return std::uint64_t{16} * workers + 64;
}

// The bytes the column slots of a walk on workers threads hold at most when no column has more
// than column_entries entries: each slot the entries of its column as assembled and as the pivot
// it became, and its windows while it is parked, or the room a slot keeps from one column to its
// next when that is more.
std::uint64_t parallel_slot_room(unsigned workers, std::uint64_t column_entries);

// Walks every label of the case with threads workers (at least 2, the calling thread among
// them) and the two fold threads, adding to result (initialised as for the one-thread walk:
// fingerprints at their start values, layer_columns sized) everything the one-thread walk adds
// except elimination_seconds. The clock of the wall-time limit runs from case_start. stats and
// waits, when given, are added to. Fails with std::runtime_error("cannot start a thread"), once
// the threads that did start are stopped and joined, when one cannot be started; passes on a
// failure of any worker after stopping them all. Returns true; false, having done nothing, for
// a case of 2^32 columns or more (none the tool takes has a thousandth of that). hooks are for
// tests. record, when given, receives the steps of every committed column. cuts, when given,
// takes the walk's checkpoints and may hold the point it resumes from (walk_cuts.hpp): the walk
// then starts at result.processed_columns with the checkpoint's store.
bool parallel_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                         std::chrono::steady_clock::time_point case_start, unsigned threads,
                         RankResult& result, ReductionStats* stats = nullptr,
                         WalkWaits* waits = nullptr, const ParallelWalkHooks* hooks = nullptr,
                         StepRecord* record = nullptr, WalkCuts* cuts = nullptr);

}  // namespace conirank
