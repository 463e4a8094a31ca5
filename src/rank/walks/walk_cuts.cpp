/*
 * Turns the cuts of a dense walk into checkpoints on disk and answers the signals that ask for
 * them. The walk calls start() once, then write() when a commit finds a cut due, or
 * write_stop_before() when a limit refuses a column, and finish() at its end. These three go
 * through write_cut(), which also sets when the next cut is due, and then serve a pending request,
 * which may end the process. With an empty path they do nothing.
 */
#include "rank/walks/walk_cuts.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "rank/checkpoint/step_file.hpp"
#include "rank/kernels/walk_clock.hpp"
#include "rank/outputs/shown_name.hpp"

namespace conirank {

WalkCuts::WalkCuts(CheckpointSettings& settings, std::int32_t m, std::int32_t t,
                   const Limits& limits, std::unique_ptr<LoadedCheckpoint> resume,
                   const StepRecord* record)
    : settings_(settings),
      m_(m),
      t_(t),
      limits_(limits),
      resume_(std::move(resume)),
      record_(record),
      keeps_(!settings.path.empty()) {
  // The count goes on from the cut's, so the next checkpoint records the lines of the whole walk,
  // not just those since the resume.
  if (resume_) progress_lines = resume_->cut.progress_lines;
}

WalkCuts::~WalkCuts() {
  // A walk that failed leaves the signals to end the process at once again.
  if (armed_) disarm_checkpoint_cuts();
}

void WalkCuts::start(double elapsed) {
  const double every = settings_.every_seconds;
  // An interval that is zero, negative or not finite gives a due time that is never reached, so
  // only a signal makes a cut due.
  next_due_ = std::isfinite(every) && every > 0 ? elapsed + every : INFINITY;
  if (keeps_) {
    arm_checkpoint_cuts();
    armed_ = true;
  }
}

void WalkCuts::write_cut(const RankResult& at_cut, double elapsed, const DensePivotStore& store) {
  WalkCut cut;
  cut.m = m_;
  cut.t = t_;
  cut.limits = limits_;
  cut.progress_lines = progress_lines;
  cut.seconds = elapsed;
  cut.result = at_cut;
  const WalkClock::time_point write_start = WalkClock::now();
  CheckpointWrite w;
  // With a cut_writer neither the steps file nor the store is written here, and an empty note is
  // the sign of success.
  if (cut_writer) {
    w.note = cut_writer(cut);
    w.written = w.note.empty();
  } else {
    // The steps first: a steps file may hold more columns than its checkpoint, never fewer.
    if (record_) {
      w.note = write_step_file(settings_.path, m_, t_, *record_, at_cut.processed_columns,
                               settings_.binary);
    }
    if (w.note.empty()) w = write_checkpoint(settings_.path, cut, store, settings_.binary);
  }
  const double write_seconds = seconds_since(write_start);
  last_written_ = w.written;
  if (w.written) {
    written_at_ = at_cut.processed_columns;
    settings_.written += 1;
    settings_.written_at_stop = !at_cut.completed;
  } else {
    std::cerr << "NOTE " << w.note << "\n";
    std::cerr.flush();
  }
  // The next is due every_seconds after this one ends, and no sooner than kWriteShare times
  // this write's time: the writes take at most about 1 / kWriteShare of the walk on any disk.
  const double every = settings_.every_seconds;
  // With every at 600, a write of 10 s gives max(600, 300), so the next is due 610 s after
  // elapsed; a write of 30 s gives max(600, 900), so 930 s.
  next_due_ = std::isfinite(every) && every > 0
                  ? elapsed + write_seconds + std::max(every, kWriteShare * write_seconds)
                  : INFINITY;
}

void WalkCuts::end_by_signal() {
  if (last_written_) {
    const std::string file = shown_name(settings_.path);
    std::cerr << "NOTE ended by a signal with the checkpoint " << file << " after column "
              << written_at_ << " of the walk: to go on, run the same command with --resume "
              << file << "\n";
    std::cerr.flush();
  }
  end_by_requested_signal();
}

void WalkCuts::serve_request() {
  const CheckpointRequest request = checkpoint_requested();
  // end_by_signal() does not return, so the next line is reached only without an end request.
  if (request == CheckpointRequest::end) end_by_signal();
  if (request == CheckpointRequest::go_on) checkpoint_request_served();
}

void WalkCuts::write(const RankResult& at_cut, double elapsed, const DensePivotStore& store) {
  if (!keeps_) return;
  write_cut(at_cut, elapsed, store);
  serve_request();
}

void WalkCuts::write_stop_before(RankResult before, const char* reason, std::uint64_t refused,
                                 double elapsed, const DensePivotStore& store) {
  if (!keeps_) return;
  // before is a copy, so recording the stop in it leaves the walk's own result untouched.
  before.completed = false;
  before.stop_reason = reason;
  before.refused_pivot_entries = refused;
  write_cut(before, elapsed, store);
  stop_written_ = true;
  serve_request();
}

void WalkCuts::finish(const RankResult& r, double elapsed, const DensePivotStore& store) {
  if (!keeps_) return;
  const CheckpointRequest pending = disarm_checkpoint_cuts();
  armed_ = false;
  const bool clock_stop = !r.completed && r.stop_reason == kStopWallTime;
  // After write_stop_before() a second write would replace the cut before the refused column with
  // the walk's end.
  if (!stop_written_ && (clock_stop || pending != CheckpointRequest::none)) {
    write_cut(r, elapsed, store);
  }
  if (pending == CheckpointRequest::end) end_by_signal();
  if (pending == CheckpointRequest::go_on) checkpoint_request_served();
}

}  // namespace conirank
