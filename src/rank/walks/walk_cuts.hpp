// The checkpoints of a dense walk, taken at its cuts, and the point a resumed walk starts from.
//
// A cut is a commit in walk order: every column before it committed, none after. Each walk
// asks due() at its commits (one relaxed load and a comparison, so it costs nothing between
// checkpoints) and, when a cut is due, hands write() the result at the cut (processed_columns
// the position of the next column, both fingerprint folds as they stand after the last
// committed column) and the pivot store, whose first result.rank pivots are the cut's.
//
// A limit that stops the walk leaves a checkpoint at the stop: after the pivot guard or the
// support limit it is cut before the column that went over (its counts, peak support and raw
// fold left out, the stop recorded), so that a resume under larger limits walks that column
// again; after the clock it is cut after the column that spent the budget.
//
// A resumed walk starts at the cut's position with the cut's store and result (the folds start
// from its fingerprints) and its PROGRESS count; the case start is moved back by the cut's
// seconds, so the clock and the PROGRESS seconds go on from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rank/checkpoint/checkpoint.hpp"
#include "rank/kernels/dense_store.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/outputs/checkpoint_signals.hpp"

namespace conirank {

// Seconds of walk between two checkpoints unless told (--checkpoint-every), and the least
// multiple of the last write's time between two (so that writing takes at most about 3 % of
// the walk however slow the disk); see docs/checkpoint.md for the write rate they come from.
inline constexpr double kDefaultCheckpointSeconds = 600;
inline constexpr double kWriteShare = 30;

// What the command line asks of checkpoints: keep them at path (empty: none) every
// every_seconds seconds of walk, and resume from resume_path (empty: a walk from the start).
// binary is the program, written into each checkpoint and checked on resume.
struct CheckpointSettings {
  std::string path;
  double every_seconds = kDefaultCheckpointSeconds;
  std::string resume_path;
  BinaryIdentity binary;
  // Filled in by the walk: checkpoints written, and whether the last one is at the walk's stop
  // (a limit stopped it; the NOTE lines then name the resume command).
  std::uint64_t written = 0;
  bool written_at_stop = false;
};

// The checkpoints of one walk: made by walk_case when checkpoints are kept or a walk resumes,
// and handed to the walk (also to a DenseWalker). Used by one thread at a time: the walk's
// commits are in walk order, under the commit lock where several threads commit.
class WalkCuts {
 public:
  // settings must outlive this; resume, when given, is the checkpoint read for the walk;
  // record, when given, is the walk's record of steps, written beside each checkpoint
  // (step_file.hpp).
  WalkCuts(CheckpointSettings& settings, std::int32_t m, std::int32_t t, const Limits& limits,
           std::unique_ptr<LoadedCheckpoint> resume, const StepRecord* record = nullptr);
  ~WalkCuts();
  WalkCuts(const WalkCuts&) = delete;
  WalkCuts& operator=(const WalkCuts&) = delete;

  // Whether checkpoints are written (--checkpoint).
  bool keeps() const { return keeps_; }

  // The walk starts, elapsed seconds after the (moved) case start: the first checkpoint is due
  // every_seconds later (each next one every_seconds after the last one's write ends, and at
  // least kWriteShare times that write's time later); signals now ask this walk for
  // checkpoints.
  void start(double elapsed);

  // Whether a cut is due at a commit, elapsed seconds after the case start: a signal asked for
  // one, or the interval has passed since the last.
  bool due(double elapsed) const {
    return keeps_ && (elapsed >= next_due_ || checkpoint_requested() != CheckpointRequest::none);
  }

  // Writes the checkpoint of the cut at_cut (see above; the pivots are store's first
  // at_cut.rank, published), elapsed seconds after the case start. One that cannot be written
  // is a NOTE line on standard error and the walk goes on. Then serves the pending request:
  // after an end request the process ends here, by its signal.
  void write(const RankResult& at_cut, double elapsed, const DensePivotStore& store);

  // At a stop by the pivot guard or the support limit, before the column's fold and commit:
  // before is the result as the column found it, the stop (reason, refused entries) set or
  // not yet set; writes the cut before the column (see above), when checkpoints are kept.
  void write_stop_before(RankResult before, const char* reason, std::uint64_t refused,
                         double elapsed, const DensePivotStore& store);

  // The walk has ended with r (its folds final) and store: writes the cut at its end when the
  // clock stopped it or a request is pending (unless the checkpoint of its stop is written),
  // and ends the process after an end request. Signals end the process at once from here on.
  void finish(const RankResult& r, double elapsed, const DensePivotStore& store);

  // The checkpoint the walk resumes from, or null. The walk takes its store (std::move).
  LoadedCheckpoint* resume() const { return resume_.get(); }

  // PROGRESS lines printed so far (counted by the sink walk_case gives the walk).
  std::uint64_t progress_lines = 0;

  // What the command line asked.
  const CheckpointSettings& settings() const { return settings_; }

  // A walk whose pivots are not in one store (the walk across MPI ranks) writes its cuts
  // itself: when set, each cut is handed to it in place of write_checkpoint of the store, and it
  // returns the text of the NOTE line of a checkpoint not written (empty when written).
  std::function<std::string(const WalkCut&)> cut_writer;

 private:
  void write_cut(const RankResult& at_cut, double elapsed, const DensePivotStore& store);
  void serve_request();
  [[noreturn]] void end_by_signal();

  CheckpointSettings& settings_;
  std::int32_t m_;
  std::int32_t t_;
  Limits limits_;
  std::unique_ptr<LoadedCheckpoint> resume_;
  const StepRecord* record_;
  bool keeps_;
  bool armed_ = false;
  bool stop_written_ = false;
  bool last_written_ = false;     // whether the last checkpoint asked for was written
  std::uint64_t written_at_ = 0;  // the position of the last checkpoint written
  double next_due_ = 0;
};

}  // namespace conirank
