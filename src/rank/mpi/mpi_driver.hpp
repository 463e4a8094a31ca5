// Rank 0's side of the walk across MPI ranks: the driver, which has every column assembled
// (Assembly) and sent on, and commits the columns in walk order as their outcomes come back,
// folding both fingerprints (Folds).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "columns/tasks.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/mpi/mpi_backoff.hpp"
#include "rank/mpi/mpi_blocks.hpp"
#include "rank/mpi/mpi_measures.hpp"
#include "rank/mpi/mpi_outbox.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/mpi/mpi_workers.hpp"
#include "rank/walks/fold_worker.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank::mpi_detail {

// The fingerprints folded in walk order, each on a thread of its own when threads start.
struct Folds {
  std::unique_ptr<FoldWorker> raw_worker;
  std::unique_ptr<FoldWorker> echelon_worker;
  const std::vector<std::uint64_t>& keys;
  std::uint64_t raw;
  std::uint64_t echelon;

  Folds(const std::vector<std::uint64_t>& k, const AccumulatorLayout& layout, std::uint64_t r,
        std::uint64_t e);

  void column(std::int32_t i, std::int32_t j, const HomMon& monomial, const DenseColumn& c);

  // A new pivot as its windows (see FoldWorker::pivot_windows).
  void pivot(const PivotSpan& P);

 private:
  // The entry words of P, read back through an accumulator of its own (made when first needed:
  // only without the fold threads, or for windows too large for their ring).
  const std::vector<std::uint32_t>& words_of(const PivotSpan& P);

  const AccumulatorLayout layout_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint8_t> coeffs_;

 public:
  void finish(RankResult& result);

  // raw and echelon as they stand after everything handed over (the fold threads catch up and
  // go on): the folds at a cut.
  void sync();
};

// A column from its label to its commit, on the driver's rank.
struct DriverSlot {
  // The label, written by the driver before the column is handed to the assembly.
  std::int32_t i = 0;
  std::int32_t j = 0;
  HomMon monomial{};
  // Written by the thread that assembles it, before assembled_for says so (release order).
  DenseColumn column;
  std::vector<std::uint8_t> bytes;  // the nonempty column packed for block 0
  std::atomic<std::uint64_t> assembled_for{~std::uint64_t{0}};
  // The driver's own.
  bool done = false;
  ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
  std::uint64_t peak = 0;
  // A new pivot's windows (and kSpanSlack bytes more) and their span (data set when read),
  // and the inverse of its leading coefficient.
  std::vector<std::uint8_t> pivot;
  PivotSpan span;
  std::uint8_t scale = 0;
  std::size_t held = 0;  // sent on: the bytes it holds until its commit (counted in held_bytes_)
};

// The columns assembled and packed ahead of the driver, on threads of their own: the driver
// labels each in walk order, any thread assembles it, and the driver sends them on in walk
// order. Without the threads the driver assembles each column itself when it is next.
class Assembly {
 public:
  Assembly(const DenseCase& dense, const Blocks& blocks, const Workers& workers,
           RankStore& rank_store, std::vector<DriverSlot>& slots, unsigned threads);
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;
  ~Assembly() { stop(); }

  // The walk starts at column c (a resume's cut; before any label).
  void start_at(std::uint64_t c);

  // Column c, labelled in its slot, may be assembled.
  void label(std::uint64_t c);

  // Whether column c is assembled; the driver assembles it here when no thread does. Fails as
  // an assembling thread failed.
  bool assembled(std::uint64_t c);

  void stop();

  // The entries assembled and the time spent (once stopped).
  void add_to(RankReport& report, ReductionStats& stats) const;

 private:
  void assemble(Stage& stage, std::vector<std::uint64_t>& marks, std::uint64_t c, DriverSlot& s);

  void work(unsigned t);

  const DenseCase& dense_;
  std::vector<DriverSlot>& slots_;
  std::vector<std::unique_ptr<Stage>> stages_;  // the driver's, then one per thread
  std::vector<std::vector<std::uint64_t>> marks_;
  std::atomic<bool> failed_{false};
  // The threads sleep on ready_ until a column is labelled or they are told to quit; both
  // change under mutex_, each followed by a notify.
  std::mutex mutex_;  // guards what follows
  std::condition_variable ready_;
  std::uint64_t labelled_ = 0;  // columns labelled
  std::uint64_t next_ = 0;      // the next column for a thread
  bool quit_ = false;
  std::exception_ptr failure_;
  ThreadGroup threads_{[this] { quit(); }};  // last: stopped and joined before the rest goes

  void quit() noexcept;
};

// Threads of the driver's rank that assemble columns.
constexpr unsigned kAssemblyThreads = 3;

// The columns on their way at once: enough to keep every rank busy through the round trips of
// links of several milliseconds (a column crosses a link at each block it visits), and below
// the tags of the windows sent apart (kWindowTags), which tell the columns on their way apart.
// The memory they take is bounded apart: on the driver's rank, the assembled columns sent on
// and not committed hold at most about kHeldBytes (each its rows and coefficients, 5 bytes an
// entry, and its windows); the columns assembled ahead of the sends are at most
// kAssembledAhead. On the other ranks a column on its way holds its windows (about a byte an
// entry), so their share is smaller still.
constexpr std::size_t kWindowColumns = 16384;
constexpr std::size_t kAssembledAhead = 256;
constexpr std::size_t kHeldBytes = std::size_t{256} << 20;

// The driver's side of a walk: the assembly and the commits.
class Driver {
 public:
  // cuts, when given, takes the walk's checkpoints at its commits (written by its cut_writer)
  // or holds the point it resumes from: result then stands at the cut, and the walk starts at
  // its processed_columns.
  Driver(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
         Clock::time_point case_start, RankResult& result, const Blocks& blocks,
         const Workers& workers, RankStore& rank_store, WalkCuts* cuts);

  void run();

  // After a failure: stops and joins the assembly and fold threads, which read the case's
  // tables (the walk is then given up; the job will be aborted).
  void stop_threads();

  const std::vector<RankReport>& reports() const { return reports_; }
  const ReductionStats& stats() const { return stage_.stats; }

  // Before run: every column's end is kept, and the steps the workers send, for fill_record.
  void record_steps();

  // Once the walk has run with its steps recorded: the steps of every committed column into
  // record, as the walk in one process records them.
  void fill_record(StepRecord& record);

 private:
  DriverSlot& slot(std::uint64_t c) { return slots_[c % window_]; }

  // Sends on the assembled columns in walk order and takes the messages that came; when wait
  // is set and neither happened, waits a little. An empty column is done as it is assembled.
  void pump(bool wait);

  // Fails with the report of a worker on this rank that failed (sent to the driver too, but
  // the driver need not get so far: it may have no memory left to send or receive with).
  void stop_on_local_failure() const;

  // Handles one message from a worker, if one came; returns whether one did.
  bool handle_one();

  void take_outcome();

  // Commits the done columns from the front on, in walk order: the end-of-column work of the
  // walk in one process. Stops at the first column a limit stopped.
  void commit_ready();

  // At a column that the guard or the support limit stops, before its commit: the checkpoint
  // of the cut before it, when checkpoints are kept.
  void cut_before_stop(const DriverSlot& s, double elapsed);

  // The result at the cut after the last commit, its folds brought up to date.
  const RankResult& at_cut();

  const DenseCase& dense_;
  const Limits& limits_;
  const ProgressSink& progress_;
  Clock::time_point case_start_;
  RankResult& result_;
  const Blocks& blocks_;
  const Workers& workers_;
  Stage stage_;
  Folds folds_;
  std::size_t window_;  // most columns on their way at once
  std::vector<DriverSlot> slots_;
  std::vector<RankReport> reports_;
  Outbox out_;
  Backoff backoff_;
  Assembly assembly_;
  std::vector<std::uint8_t> in_;
  std::uint64_t next_ = 0;       // columns labelled
  std::uint64_t sent_ = 0;       // columns sent on (or done, when empty)
  std::uint64_t committed_ = 0;  // columns committed
  std::uint64_t start_ = 0;      // the walk position of the first column (a resume's cut)
  WalkCuts* cuts_;
  RankStore& rank_store_;
  std::size_t held_bytes_ = 0;  // held by the columns sent on and not committed
  bool stopped_ = false;
  std::size_t reports_in_ = 0;

  // When the walk records its steps: how each committed column ended, in walk order, and the
  // steps the workers sent (step keys, in no order, as their messages came).
  struct ColumnRecord {
    bool empty = false;
    ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
    std::uint8_t scale = 0;
    std::uint32_t lead = 0;
  };
  bool recording_ = false;
  std::vector<ColumnRecord> ends_;
  std::vector<std::vector<std::uint64_t>> step_chunks_;
};

}  // namespace conirank::mpi_detail
