// The build and the column walk of one validated case, without its CASE and RESULT lines: the
// charts, the factor tables, the row numbering, and every label in walk order under the limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "columns/case_tables.hpp"
#include "rank/kernels/batch_reduce.hpp"
#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/walks/batch_walk.hpp"
#include "rank/walks/dense_case.hpp"
#include "rank/walks/dense_walk.hpp"
#include "rank/walks/parallel_walk.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank {

// How the walk assembles and reduces its columns. Both give the same result bit for bit; the
// dense path numbers the case's rows first and falls back to the plain path when some row does
// not fit the row key (the plain column assembly then fails on it as usual).
enum class ReductionPath { dense, plain };

// What a walk built and leaves behind for the matrix exports, so that they need not build it
// again: the factor tables and, when the dense path numbered the rows, the row keys in order.
struct BuiltCase {
  bool complete = false;  // false when the clock cut the build short: nothing here is usable
  CaseTables tables;
  std::vector<std::uint64_t> row_keys;  // empty when the rows were not numbered
};

// A walk of the dense path other than this process's own, with the contract of
// parallel_dense_walk: it adds to result everything the one-thread walk adds but
// elimination_seconds, or returns false having done nothing (the process then walks on its own).
// It is given the threads as asked (WalkOptions::threads, 0 for its own default).
// record, when given, receives the steps of every committed column as the walk here records
// them. cuts, when given, keeps the walk's checkpoints (walk_cuts.hpp) or holds the point it
// resumes from (result then stands at the cut): a walker that cannot take cuts fails with
// std::runtime_error rather than walk without them.
// The launcher-run program gives one that spreads the walk over its processes.
using DenseWalker = bool (*)(const DenseCase& dense, const Limits& limits,
                             const ProgressSink& progress,
                             std::chrono::steady_clock::time_point case_start, unsigned threads,
                             RankResult& result, ReductionStats* stats, StepRecord* record,
                             WalkCuts* cuts);

struct WalkOptions {
  ReductionPath path = ReductionPath::dense;
  ReductionStats* stats = nullptr;           // work counters of the dense path, when given
  WalkWaits* waits = nullptr;                // how the walk on several threads waited, when given
  const ParallelWalkHooks* hooks = nullptr;  // for tests: see ParallelWalkHooks
  FoldThread fold_thread = FoldThread::automatic;
  // Threads of the dense walk: 1 walks on the calling thread (with a fold thread, see
  // fold_thread); more reduce that many columns at a time, with the two fingerprints on two
  // threads of their own; 0 means default_walk_threads(). The build uses as many. Every count
  // gives the same result.
  unsigned threads = 1;
  // Columns the walk on one thread reduces at once (batch_walk.hpp): by default its default
  // batch; 0 reduces them one at a time. Every batch size gives the same result.
  std::uint32_t batch_columns = kDefaultBatch;
  BatchStats* batch_stats = nullptr;  // what the batches did, when given
  // Builds the whole tables even when the time budget runs out during the build (which
  // otherwise ends the build there and walks only the prefix the budget leaves): the same
  // outputs but for the seconds, the reference that tests compare against.
  bool build_to_the_end = false;
  // When given, receives the case's tables (and row keys) after the walk.
  BuiltCase* keep = nullptr;
  // When given, the dense walk is tried there first (with threads as asked, 0 included).
  DenseWalker walker = nullptr;
  // When given, called once the case is built for the dense walk, before the walk, with its
  // rows and the walk's threads (resolved, at least 1): what the walk will add to the memory
  // the process holds then.
  std::function<void(std::uint64_t rows, unsigned threads)> built;
  // When given, receives the steps of every committed column (step_record.hpp), the same for
  // every walk, the walk across processes too.
  StepRecord* record = nullptr;
  // When given with a path, checkpoints of the dense walk are kept there; with a resume path,
  // the walk goes on from that checkpoint (read once the case is built, refused with
  // CheckpointRefused). Not for the plain path.
  CheckpointSettings* checkpoints = nullptr;
};

// The walk threads for the processors the process may use: two fewer than those from four on
// (the two go to the fingerprint threads, so that every thread has a processor of its own),
// and 1 (the walk on one thread with its fold thread) below four.
unsigned default_walk_threads();

// Builds both charts, factor tables and the row numbering, walks every label under the limits
// and returns the result, with build_seconds and elimination_seconds set. progress may be empty.
RankResult walk_case(std::int32_t m, std::int32_t t, std::int64_t expected_columns,
                     const Limits& limits, const ProgressSink& progress,
                     const WalkOptions& options = {});

}  // namespace conirank
