// Walks that keep checkpoints and walks resumed from them: every walk, cut anywhere, resumed on
// any walk, ends with the outputs of one walk without a cut.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "columns/monomials.hpp"
#include "rank/checkpoint/checkpoint.hpp"
#include "rank/outputs/checkpoint_signals.hpp"
#include "rank/walks/case_walk.hpp"
#include "support/temp_folder.hpp"
#include "support/walks.hpp"

namespace conirank {
namespace {

using testing::expect_same_walk;
using testing::limits_of;
using testing::ProgressCall;
using testing::Walked;

const BinaryIdentity kBinary{"1.0.0", "abc1234"};

// The walks a checkpoint is cut in and resumed in.
struct Way {
  const char* name;
  unsigned threads;
  std::uint32_t batch;
  FoldThread fold;
};
const Way kWays[] = {
    {"one column at a time, folds on a thread", 1, 0, FoldThread::on},
    {"one column at a time, folds on the walk's thread", 1, 0, FoldThread::off},
    {"batches", 1, kDefaultBatch, FoldThread::on},
    {"batches, folds on the walk's thread", 1, kDefaultBatch, FoldThread::off},
    {"2 threads", 2, kDefaultBatch, FoldThread::automatic},
    {"4 threads", 4, kDefaultBatch, FoldThread::automatic},
};

WalkOptions options_of(const Way& way) {
  WalkOptions options;
  options.threads = way.threads;
  options.batch_columns = way.batch;
  options.fold_thread = way.fold;
  return options;
}

class WalkResume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { take_checkpoint_signals(); }

  std::string path(const char* name) const { return folder_.path(name); }

  // The walk of (m, t) in way, keeping checkpoints at file (none by the clock), asking for one
  // as SIGUSR1 does at its PROGRESS call after column cut_after (0: never).
  Walked walk_keeping(std::int32_t m, std::int32_t t, const Limits& limits, const Way& way,
                      const std::string& file, std::uint64_t cut_after,
                      CheckpointSettings& settings, bool build_to_the_end = false) {
    settings.path = file;
    settings.every_seconds = 0;
    settings.binary = kBinary;
    WalkOptions options = options_of(way);
    options.checkpoints = &settings;
    options.build_to_the_end = build_to_the_end;
    Walked w;
    w.result = walk_case(
        m, t, static_cast<std::int64_t>(expected_column_count(m, t)), limits,
        [&](const RankResult& r, std::int32_t layer, double) {
          w.progress.push_back(ProgressCall{r.processed_columns, layer, r.peak_support});
          if (r.processed_columns == cut_after) signal_requests_checkpoint(SIGUSR1);
        },
        options);
    EXPECT_EQ(checkpoint_requested(), CheckpointRequest::none);
    return w;
  }

  // The walk of (m, t) in way resumed from file.
  static Walked resumed(std::int32_t m, std::int32_t t, const Limits& limits, const Way& way,
                        const std::string& file) {
    CheckpointSettings settings;
    settings.resume_path = file;
    settings.binary = kBinary;
    WalkOptions options = options_of(way);
    options.checkpoints = &settings;
    return testing::walk_recorded(m, t, limits, options);
  }

  // The cut of the checkpoint at file, read as a resume of (m, t) under limits reads it.
  static WalkCut cut_of(std::int32_t m, std::int32_t t, const Limits& limits,
                        const std::string& file) {
    BuiltCase built;
    WalkOptions options;
    options.keep = &built;
    walk_case(m, t, static_cast<std::int64_t>(expected_column_count(m, t)), limits_of(1, 1, 0), {},
              options);
    return read_checkpoint(file, CheckpointExpect{m, t, &built.row_keys, limits, kBinary}).cut;
  }

  // What a walk resumed at the cut of column `at` (the next column's position) should show:
  // the reference's PROGRESS calls after it.
  static Walked after(const Walked& reference, std::uint64_t at) {
    Walked w{reference.result, {}};
    for (const ProgressCall& c : reference.progress) {
      if (c.processed > at) w.progress.push_back(c);
    }
    return w;
  }

  static std::uint64_t calls_up_to(const Walked& reference, std::uint64_t at) {
    std::uint64_t n = 0;
    for (const ProgressCall& c : reference.progress) n += c.processed <= at ? 1 : 0;
    return n;
  }

 private:
  testing::TempFolder folder_;
  std::vector<std::uint64_t> keys_;  // the row keys of (keys_m_, keys_t_), for cut_of
  std::int32_t keys_m_ = 0, keys_t_ = 0;
};

// A checkpoint asked for in the middle of each walk resumes in three other walks (each walk
// resuming three others' checkpoints) with the outputs of the walk without a cut; keeping
// checkpoints changes nothing of the walk that keeps them.
TEST_F(WalkResume, ACutAnywhereResumesInEveryWalk) {
  const std::int32_t m = 10, t = 5;
  const Limits limits;
  const Walked reference = testing::walk_recorded(m, t, limits, options_of(kWays[0]));
  ASSERT_TRUE(reference.result.completed);
  const std::size_t ways = std::size(kWays);
  for (std::size_t k = 0; k < ways; ++k) {
    const Way& cut_in = kWays[k];
    SCOPED_TRACE(std::string("cut in ") + cut_in.name);
    const std::uint64_t cut_after = 1000 + 750 * k;  // a cut at another column for each walk
    const std::string file = path("walk.ckpt");
    CheckpointSettings settings;
    const Walked kept = walk_keeping(m, t, limits, cut_in, file, cut_after, settings);
    expect_same_walk(kept, reference);
    ASSERT_EQ(settings.written, 1u);
    EXPECT_FALSE(settings.written_at_stop);
    const WalkCut cut = cut_of(m, t, limits, file);
    // At the commit asked for, or, in batches, at the end of its batch.
    const std::uint64_t at = cut.result.processed_columns;
    EXPECT_GE(at, cut_after);
    EXPECT_LE(at, cut_after + (cut_in.batch == 0 ? 0 : kDefaultBatchColumns));
    EXPECT_TRUE(cut.result.completed);
    EXPECT_EQ(cut.progress_lines, calls_up_to(reference, at));
    for (const std::size_t other : {k + 1, k + 3, k + 5}) {
      const Way& resume_in = kWays[other % ways];
      SCOPED_TRACE(std::string("resumed in ") + resume_in.name);
      expect_same_walk(resumed(m, t, limits, resume_in, file), after(reference, at));
    }
  }
}

// A limit that stops a walk keeping checkpoints leaves one at the stop: before the column that
// went over for the guard and the support limit, after it for the clock. Resumed under the
// same limits it ends as the stopped walk; under larger ones as the walk with those.
TEST_F(WalkResume, AStopResumesUnderTheSameOrLargerLimits) {
  const std::int32_t m = 10, t = 5;
  const Limits larger;
  const struct {
    const char* name;
    Limits limits;
    const char* reason;
    bool before;  // the cut is before the stopping column
  } stops[] = {
      {"pivot guard", limits_of(4000000, 1500000, 0), kStopPivotGuard, true},
      {"support limit", limits_of(1500, 250000000, 0), kStopSupport, true},
      {"clock", limits_of(4000000, 250000000, 1e-9), kStopWallTime, false},
  };
  const Walked whole = testing::walk_recorded(m, t, larger, options_of(kWays[0]));
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    WalkOptions plain = options_of(kWays[0]);
    plain.build_to_the_end = true;
    const Walked stopped = testing::walk_recorded(m, t, stop.limits, plain);
    ASSERT_FALSE(stopped.result.completed);
    ASSERT_EQ(stopped.result.stop_reason, stop.reason);
    for (const Way& way : kWays) {
      SCOPED_TRACE(way.name);
      const std::string file = path("stop.ckpt");
      CheckpointSettings settings;
      const Walked kept = walk_keeping(m, t, stop.limits, way, file, 0, settings, true);
      // The clock stops the walk after a column of its own: only the stop is compared.
      if (stop.before) expect_same_walk(kept, stopped);
      EXPECT_EQ(kept.result.stop_reason, stop.reason);
      ASSERT_EQ(settings.written, 1u);
      EXPECT_TRUE(settings.written_at_stop);
      const WalkCut cut = cut_of(m, t, stop.limits, file);
      EXPECT_FALSE(cut.result.completed);
      EXPECT_EQ(cut.result.stop_reason, stop.reason);
      EXPECT_EQ(cut.result.processed_columns,
                kept.result.processed_columns - (stop.before ? 1 : 0));
      EXPECT_EQ(cut.result.refused_pivot_entries, kept.result.refused_pivot_entries);
      expect_same_walk(resumed(m, t, larger, way, file),
                       after(whole, cut.result.processed_columns));
      const Walked again = resumed(m, t, stop.limits, way, file);
      if (stop.before) {
        expect_same_walk(again, after(stopped, cut.result.processed_columns));
      } else {  // the budget is spent already: the walk ends at the cut
        testing::expect_same_result(again.result, kept.result);
        EXPECT_TRUE(again.progress.empty());
      }
    }
  }
}

// A resume checks what the build numbered: a checkpoint of the rows of another case, or limits
// below its own, are refused.
TEST_F(WalkResume, ACheckpointOfOtherLimitsOrAnotherCaseIsRefused) {
  const std::string file = path("walk.ckpt");
  CheckpointSettings settings;
  walk_keeping(11, 6, limits_of(4000000, 3000000, 0), kWays[2], file, 0, settings);
  ASSERT_TRUE(settings.written_at_stop);
  EXPECT_THROW(resumed(11, 6, limits_of(4000000, 2000000, 0), kWays[2], file), CheckpointRefused);
  EXPECT_THROW(resumed(11, 5, Limits{}, kWays[2], file), CheckpointRefused);
}

}  // namespace
}  // namespace conirank

namespace conirank {
namespace {

// While a walk takes cuts, SIGTERM and SIGINT ask for the cut and the end; a second SIGINT
// ends the process at once, a second SIGTERM waits for the cut as the first. Without a walk
// that takes cuts, both end the process at once.
TEST(CheckpointSignals, ASecondInterruptDoesNotWaitForTheCut) {
  EXPECT_EXIT(
      {
        take_checkpoint_signals();
        const bool unarmed = signal_requests_checkpoint(SIGTERM);
        arm_checkpoint_cuts();
        const bool first = signal_requests_checkpoint(SIGINT);
        const bool second_term = signal_requests_checkpoint(SIGTERM);
        const bool second_int = signal_requests_checkpoint(SIGINT);
        const bool pending = checkpoint_requested() == CheckpointRequest::end;
        std::_Exit(!unarmed && first && second_term && !second_int && pending ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A SIGCONT from the launcher asks for a checkpoint only while a walk takes cuts, and only one
// from the launcher; it never replaces an end request. Each step's failure is its own bit of
// the status.
TEST(CheckpointSignals, TheLaunchersContinueAsksForACheckpointDuringAWalk) {
  EXPECT_EXIT(
      {
        take_checkpoint_signals();
        const pid_t launcher = 4242;
        take_launcher_continue(launcher);
        int failed = 0;
        const auto expect = [&](int bit, CheckpointRequest want) {
          if (checkpoint_requested() != want) failed |= 1 << bit;
        };
        continue_requests_checkpoint(launcher);
        expect(0, CheckpointRequest::none);  // no walk takes cuts
        arm_checkpoint_cuts();
        continue_requests_checkpoint(launcher + 1);
        continue_requests_checkpoint(0);
        expect(1, CheckpointRequest::none);  // another sender, or none known
        continue_requests_checkpoint(launcher);
        expect(2, CheckpointRequest::go_on);
        checkpoint_request_served();
        expect(3, CheckpointRequest::none);
        signal_requests_checkpoint(SIGTERM);
        continue_requests_checkpoint(launcher);
        expect(4, CheckpointRequest::end);
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace conirank
