// The driver of the walk across MPI ranks, on rank 0: the columns labelled in walk order,
// assembled on threads of their own, sent on, and committed in walk order, with both
// fingerprints folded.
#include "rank/mpi/mpi_driver.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "columns/labels.hpp"
#include "rank/mpi/mpi_failure.hpp"
#include "rank/mpi/mpi_messages.hpp"

namespace conirank::mpi_detail {

static_assert(kWindowColumns <= static_cast<std::size_t>(kWindowTags));

Folds::Folds(const std::vector<std::uint64_t>& k, const AccumulatorLayout& layout, std::uint64_t r,
             std::uint64_t e)
    : keys(k), raw(r), echelon(e), layout_(layout) {
  // The pivots come as their windows, which the echelon worker reads back.
  try {
    // Both workers start from the same two hashes, but each is later asked for the one it folds:
    // raw from raw_worker, echelon from echelon_worker.
    raw_worker = std::make_unique<FoldWorker>(keys, layout, raw, echelon, false);
    echelon_worker = std::make_unique<FoldWorker>(keys, layout, raw, echelon, true);
  } catch (const std::system_error&) {
    // Not both threads to be had: rank 0 folds on its own thread.
    raw_worker.reset();
  }
}

// raw_worker stands for both workers: it is set only while both threads are there, so testing it
// alone is enough here and in pivot.
void Folds::column(std::int32_t i, std::int32_t j, const HomMon& monomial, const DenseColumn& c) {
  const std::size_t n = c.rows.size();
  if (raw_worker) return raw_worker->column(i, j, monomial, c.rows.data(), c.coeffs.data(), n);
  raw = fold_raw_column(raw, i, j, monomial,
                        RowEntries{keys.data(), c.rows.data(), c.coeffs.data(), n});
}

// The echelon worker is offered the windows as they are. If it does not take them, this thread
// turns them into words and hands those over, or folds them itself when there are no workers.
void Folds::pivot(const PivotSpan& P) {
  if (raw_worker && echelon_worker->pivot_windows(P)) return;
  const std::vector<std::uint32_t>& words = words_of(P);
  if (raw_worker) return echelon_worker->pivot_words(words.data(), P.size);
  echelon = fold_pivot_words(echelon, keys.data(), words.data(), P.size);
}

const std::vector<std::uint32_t>& Folds::words_of(const PivotSpan& P) {
  // The buffers are made at the first call and kept, since with workers they may not be needed at
  // all. The result is a reference to rows_, which the next call overwrites.
  if (scratch_.empty()) {
    scratch_.assign(accumulator_bytes(layout_), 0);
    rows_.resize(keys.size());
    coeffs_.resize(keys.size());
  }
  // 0 - 4 P = P: the windows' coefficients land in the clean accumulator, read back in row
  // order (and cleared).
  subtract_pivot(scratch_.data(), P, 4);
  collect_rows(scratch_.data(), layout_, P.first_row, P.size, 1, true, rows_.data(),
               coeffs_.data());
  entry_words(rows_.data(), coeffs_.data(), P.size, rows_.data());  // in place
  return rows_;
}

// Takes the hash each worker has reached, then drops the workers. To be called after the last
// column, since the result's hashes are set here.
void Folds::finish(RankResult& result) {
  if (raw_worker) {
    raw = raw_worker->finish().raw;
    echelon = echelon_worker->finish().echelon;
    raw_worker.reset();
    echelon_worker.reset();
  }
  result.raw_hash = raw;
  result.echelon_hash = echelon;
}

// Brings raw and echelon up to what has been handed over so far while the workers live on. Without
// workers both are already current.
void Folds::sync() {
  if (!raw_worker) return;
  raw = raw_worker->sync().raw;
  echelon = echelon_worker->sync().echelon;
}

Assembly::Assembly(const DenseCase& dense, const Blocks& blocks, const Workers& workers,
                   RankStore& rank_store, std::vector<DriverSlot>& slots, unsigned threads)
    : dense_(dense), slots_(slots) {
  // Stage 0 and marks 0 serve the driver's own thread when it has to assemble itself; threads 1 to
  // threads use those of their own number, so none is shared.
  for (unsigned t = 0; t <= threads; ++t) {
    stages_.push_back(std::make_unique<Stage>(blocks, workers, 0, rank_store));
    // One bit per row key, rounded up with a word to spare: 130 keys give 130 / 64 + 1 = 3 words.
    marks_.emplace_back(dense.index->keys.size() / 64 + 1, 0);
  }
  // Started once stages_ and marks_ have their full length, as the running threads index both
  // without a lock.
  for (unsigned t = 1; t <= threads; ++t) threads_.start([this, t] { work(t); });
}

void Assembly::quit() noexcept {
  {
    // The flag is set under the mutex so that a thread between its test and its sleep cannot miss
    // the notify.
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  ready_.notify_all();
}

// Both counters jump to the cut resumed from, so the threads do not look for work in the columns
// before it.
void Assembly::start_at(std::uint64_t c) {
  const std::lock_guard<std::mutex> lock(mutex_);
  labelled_ = c;
  next_ = c;
}

// The slot of c must be filled in before this call, since the mutex is what hands it over to the
// thread that takes it. One column is added at a time, so waking one thread is enough. Without
// threads, assembled does the work when asked.
void Assembly::label(std::uint64_t c) {
  if (threads_.size() == 0) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    labelled_ = c + 1;
  }
  ready_.notify_one();
}

bool Assembly::assembled(std::uint64_t c) {
  DriverSlot& s = slots_[c % slots_.size()];
  // The slot holds the number of its column instead of a flag, so one still marked for an earlier
  // column is not mistaken for ready: with 8 slots, column 11 shares slot 3 with column 3. The
  // acquire pairs with the release in assemble, so the column and its bytes are complete once c is
  // seen.
  if (s.assembled_for.load(std::memory_order_acquire) == c) return true;
  // Carries a failure of an assembling thread over to the driver's thread, which would otherwise
  // wait for a column that does not come.
  if (failed_.load()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::rethrow_exception(failure_);
  }
  if (threads_.size() != 0) return false;
  assemble(*stages_[0], marks_[0], c, s);
  return true;
}

void Assembly::stop() {
  // Must come before the join, as threads asleep on ready_ would not end by themselves.
  quit();
  threads_.join();
}

// Call it after stop: the threads write these counters without a lock.
void Assembly::add_to(RankReport& report, ReductionStats& stats) const {
  for (const std::unique_ptr<Stage>& stage : stages_) {
    report.assembly_ns += stage->report.assembly_ns;
    report.busy_ns += stage->report.assembly_ns;
    stats.assembled_entries += stage->stats.assembled_entries;
  }
}

void Assembly::assemble(Stage& stage, std::vector<std::uint64_t>& marks, std::uint64_t c,
                        DriverSlot& s) {
  const Clock::time_point start = Clock::now();
  std::uint8_t* acc = stage.acc.data();
  assemble_dense_column(dense_.m, s.i, s.j, s.monomial, *dense_.t1_sorted, *dense_.y1_sorted,
                        *dense_.index, acc, acc + stage.store.layout.half, marks, s.column);
  const std::size_t n = s.column.rows.size();
  stage.stats.assembled_entries += n;
  // An empty column gets no message, as pump finishes it on rank 0. Others are addressed to the
  // block of their leading row, the first of their rows.
  if (n != 0) {
    const ColumnState state{n, s.column.rows.front(), s.column.rows.back(), 0};
    stage.pack_column(c, 0, stage.blocks.block_of(state.lead), state, s.bytes);
  }
  stage.report.assembly_ns += nanoseconds_since(start);
  // Comes last: from this store on the driver may move the bytes out, so the slot must not be
  // touched after it.
  s.assembled_for.store(c, std::memory_order_release);
}

void Assembly::work(unsigned t) {
  try {
    while (true) {
      std::uint64_t c = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return quit_ || next_ < labelled_; });
        // Quitting goes before columns that are still labelled, as they are no longer wanted then.
        if (quit_) return;
        c = next_++;
      }
      // Runs without the mutex, so that the threads assemble at the same time; next_++ has given
      // this column to one thread alone.
      assemble(*stages_[t], marks_[t], c, slots_[c % slots_.size()]);
    }
  } catch (...) {
    // Room for the driver's next sends, which would otherwise wait for memory for good.
    release_reserve();
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first failure is kept, and it is in place before failed_ is set, so assembled finds it
    // when it sees the flag.
    if (!failure_) failure_ = std::current_exception();
    failed_.store(true);
  }
}

Driver::Driver(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
               Clock::time_point case_start, RankResult& result, const Blocks& blocks,
               const Workers& workers, RankStore& rank_store, WalkCuts* cuts)
    : dense_(dense),
      limits_(limits),
      progress_(progress),
      case_start_(case_start),
      result_(result),
      blocks_(blocks),
      workers_(workers),
      stage_(blocks, workers, 0, rank_store),
      folds_(dense.index->keys, stage_.store.layout, result.raw_hash, result.echelon_hash),
      window_(kWindowColumns),
      slots_(window_),
      reports_(workers.count()),
      out_(workers),
      assembly_(dense, blocks, workers, rank_store, slots_, kAssemblyThreads),
      start_(result.processed_columns),
      cuts_(cuts),
      rank_store_(rank_store) {
  // committed_ <= sent_ <= next_ holds throughout: columns below committed_ are in the result,
  // those below sent_ are on their way or done, and those below next_ are labelled.
  next_ = sent_ = committed_ = start_;
  assembly_.start_at(start_);
}

void Driver::record_steps() { recording_ = true; }

void Driver::fill_record(StepRecord& record) {
  // The step words grouped by column (counted, then placed), leaving out those of the columns
  // after a stop; each column's then put in ascending row, the order in which it meets its
  // pivots.
  // Columns are numbered by walk position, from the resume's cut on.
  const std::uint64_t n = ends_.size();
  std::vector<std::uint64_t> first(n + 1, 0);  // by column: where its words start
  for (std::vector<std::uint64_t>& chunk : step_chunks_) {
    for (std::uint64_t& key : chunk) {
      // A key has the column in its upper 32 bits and the row in the lower. Taking start_ off the
      // upper half makes it an index into ends_: with start_ 100, column 103 becomes 3.
      key -= start_ << 32;
      // Counted one place further on, so that the running sum below turns the counts into starts.
      // Keys of columns 0, 2, 0 with n = 3 give 0, 2, 0, 1 and then 0, 2, 2, 3: column 0 has words
      // 0 and 1, column 1 none, column 2 word 2.
      if (key >> 32 < n) ++first[(key >> 32) + 1];
    }
  }
  for (std::uint64_t c = 0; c < n; ++c) first[c + 1] += first[c];
  std::vector<std::uint32_t> words(first[n]);
  {
    // A cursor for each column that moves as words are placed, while first keeps the starts for
    // the loop below.
    std::vector<std::uint64_t> next(first.begin(), first.end() - 1);
    for (std::vector<std::uint64_t>& chunk : step_chunks_) {
      for (const std::uint64_t key : chunk) {
        if (key >> 32 < n) words[next[key >> 32]++] = static_cast<std::uint32_t>(key);
      }
      // Gives back the chunk as soon as its words are placed, so that the steps are not held twice
      // over.
      chunk = {};
    }
  }
  step_chunks_ = {};
  ColumnSteps steps;
  for (std::uint64_t c = 0; c < n; ++c) {
    const ColumnRecord& e = ends_[c];
    const auto begin = words.begin() + static_cast<std::ptrdiff_t>(first[c]);
    const auto end = words.begin() + static_cast<std::ptrdiff_t>(first[c + 1]);
    std::sort(begin, end);
    steps.steps.assign(begin, end);
    steps.scale = e.scale;
    steps.lead = e.lead;
    record_column(record, e.empty, e.outcome, steps);
  }
  ends_ = {};
}

void Driver::run() {
  std::uint64_t position = 0;
  for_each_label(dense_.m, dense_.t, [&](std::int32_t i, std::int32_t j, const HomMon& mon) {
    if (position++ < start_) return true;  // committed before the cut resumed from
    // Three limits hold the labelling back: the slot of next_ is free only once column next_ -
    // window_ is committed, no more than kAssembledAhead columns may wait to be sent, and the
    // columns on their way may not pile up past kHeldBytes.
    while (!stopped_ && (next_ - committed_ >= window_ || next_ - sent_ >= kAssembledAhead ||
                         held_bytes_ >= kHeldBytes)) {
      pump(true);
    }
    if (stopped_) return false;
    DriverSlot& s = slot(next_);
    s.i = i;
    s.j = j;
    s.monomial = mon;
    assembly_.label(next_);
    ++next_;
    pump(false);
    return !stopped_;
  });
  while (!stopped_ && committed_ < next_) pump(true);
  // The threads end before their counters are added up.
  assembly_.stop();
  assembly_.add_to(stage_.report, stage_.stats);
  // The others end their part: no more columns, and after a stop no more work either (the
  // stop goes with the ends, block after block).
  send_end(0, stopped_, blocks_, out_, stage_.report);  // block 0 has had its last column
  // Each reducing worker sends one report at its end. Outcomes that still come in after a stop are
  // received here too and dropped by take_outcome.
  while (reports_in_ < workers_.reducers()) {
    if (!handle_one()) idle_step(out_, backoff_, stage_.report);
  }
  out_.flush_all_headers(stage_.report);
  // MPI may still be reading the buffers of earlier sends, so they have to be finished before the
  // buffers go.
  out_.wait_all();
  // Before cuts_->finish, which is given result_ and needs its final hashes.
  folds_.finish(result_);
  if (cuts_) cuts_->finish(result_, seconds_since(case_start_), rank_store_.store);
  stage_.report.peak_resident_kib = peak_resident_kib();
  reports_[0] = stage_.report;
}

// Ends the threads without taking their hashes into result_, unlike finish.
void Driver::stop_threads() {
  assembly_.stop();
  folds_.raw_worker.reset();
  folds_.echelon_worker.reset();
}

void Driver::pump(bool wait) {
  bool moved = false;
  // Columns leave in walk order: if 5 is not assembled yet, 6 waits even when it is ready.
  while (sent_ < next_ && assembly_.assembled(sent_)) {
    stop_on_local_failure();
    DriverSlot& s = slot(sent_++);
    moved = true;
    // No rank sees an empty column, so no outcome will come for it. It is marked done here, or the
    // commits would stop at it.
    if (s.column.rows.empty()) {
      s.done = true;
      commit_ready();
      continue;
    }
    // What the slot keeps until its commit: 4 bytes for a row and 1 for a coefficient, plus the
    // packed message. 1000 entries count 5000 bytes and the message. The size is read before the
    // bytes are moved away.
    s.held = s.column.rows.size() * (sizeof(std::uint32_t) + 1) + s.bytes.size();
    held_bytes_ += s.held;
    std::vector<std::uint8_t> bytes = std::move(s.bytes);
    s.bytes = {};
    send_packed_column(std::move(bytes), blocks_, out_, stage_.report);
  }
  while (handle_one()) moved = true;
  if (moved) backoff_.reset();
  // Waits only when nothing was sent or received, so a busy driver does not nap between messages.
  if (wait && !moved) idle_step(out_, backoff_, stage_.report);
}

void Driver::stop_on_local_failure() const {
  if (const char* failure = local_failure()) throw std::runtime_error(failure);
}

bool Driver::handle_one() {
  // Checked at each look, so that a failure on this rank ends the loops that wait for messages
  // which may no longer come.
  stop_on_local_failure();
  MPI_Status status;
  const MPI_Comm comm = stage_.comm();
  int arrived = 0;
  MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &arrived, &status);
  if (!arrived) return false;
  receive(status, in_, comm);
  switch (status.MPI_TAG) {
    case kTagOutcome:
      take_outcome();
      break;
    case kTagSteps: {
      if (!recording_ || in_.size() % sizeof(std::uint64_t) != 0) {
        throw std::logic_error("an unexpected walk message");
      }
      std::vector<std::uint64_t>& chunk =
          step_chunks_.emplace_back(in_.size() / sizeof(std::uint64_t));
      std::memcpy(chunk.data(), in_.data(), in_.size());
      break;
    }
    case kTagReport: {
      const RankReport report = read_header<RankReport>(in_);
      // Worker 0 is the driver, which fills in its own report at the end of run.
      if (report.worker == 0 || report.worker >= reports_.size()) {
        throw std::logic_error("a report from no worker of the walk");
      }
      reports_[report.worker] = report;
      ++reports_in_;
      break;
    }
    case kTagFailure:
      // The message body is the failure's text, thrown again here to end the walk on rank 0.
      throw std::runtime_error(std::string(in_.begin(), in_.end()));
    default:
      throw std::logic_error("an unexpected walk message");
  }
  out_.reclaim();
  return true;
}

void Driver::take_outcome() {
  const OutcomeHeader h = read_header<OutcomeHeader>(in_);
  // Every column sent on has one outcome: one for a column not sent, or already committed, or
  // done, breaks the walk's protocol.
  if (h.column < committed_ || h.column >= sent_) {
    throw std::logic_error("an outcome for a column not on its way");
  }
  if (stopped_) return;  // a column after the stop: dropped
  const bool pivot = h.outcome == static_cast<std::uint32_t>(ReduceOutcome::new_pivot);
  // Checked in full before the slot is touched: the length must match the header, a pivot needs
  // entries and windows, any other outcome carries no bytes, and the rows must lie within the
  // keys, since commit_ready looks up a key by first_row.
  if (in_.size() != sizeof h + h.bytes || h.size > dense_.index->keys.size() ||
      (pivot && (h.size == 0 || h.windows == 0)) || (!pivot && h.bytes != 0) ||
      h.first_row > h.last_row || h.last_row >= dense_.index->keys.size()) {
    throw std::logic_error("an outcome message does not fit");
  }
  DriverSlot& s = slot(h.column);
  if (s.done) throw std::logic_error("an outcome for a column not on its way");
  s.outcome = static_cast<ReduceOutcome>(h.outcome);
  s.peak = h.peak;
  s.scale = static_cast<std::uint8_t>(h.scale);
  s.span = PivotSpan{};
  s.span.size = h.size;
  s.span.windows = h.windows;
  s.span.bytes = h.bytes;
  s.span.first_row = h.first_row;
  s.span.last_row = h.last_row;
  s.pivot.assign(in_.begin() + sizeof h, in_.end());
  // The buffer ends with kSpanSlack zero bytes past the windows. The span's data pointer is set at
  // the commit, from the buffer as it is then.
  s.pivot.resize(std::size_t{h.bytes} + kSpanSlack, 0);
  s.done = true;
  commit_ready();
}

void Driver::commit_ready() {
  RankResult& r = result_;
  while (!stopped_ && committed_ < next_) {
    DriverSlot& s = slot(committed_);
    // Outcomes arrive in any order but are committed in walk order: with 5 and 7 done and 6 still
    // out, 5 is committed and 7 waits in its slot.
    if (!s.done) return;
    s.done = false;
    ++committed_;
    held_bytes_ -= s.held;
    s.held = 0;
    const bool empty = s.column.rows.empty();
    const double elapsed = seconds_since(case_start_);
    // Before the folds and the counts below, so that the checkpoint shows the walk as it stood
    // without this column.
    if (cuts_ && !empty) cut_before_stop(s, elapsed);
    folds_.column(s.i, s.j, s.monomial, s.column);
    // The ranks store their pivots as they come; the guard is applied here, in walk order.
    ReduceOutcome outcome = s.outcome;
    if (!empty && s.outcome == ReduceOutcome::new_pivot) {
      // Tested against the pivots committed so far, so whether the guard stops the walk, and
      // where, does not depend on the order in which the ranks answered.
      if (pivot_guard_refuses(r, s.span.size, limits_.max_pivot_nonzeros)) {
        outcome = ReduceOutcome::pivot_memory_guard;
      } else {
        count_new_pivot(r, s.span.size, dense_.index->keys[s.span.first_row]);
        s.span.data = s.pivot.data();
        folds_.pivot(s.span);
      }
    }
    if (recording_) {
      const bool pivot = !empty && outcome == ReduceOutcome::new_pivot;
      ends_.push_back(ColumnRecord{empty, outcome, pivot ? s.scale : std::uint8_t{0},
                                   pivot ? s.span.first_row : 0});
    }
    // Its memory goes: the slot is next used a window of columns later.
    s.column = DenseColumn{};
    s.pivot = {};
    const ColumnEnd end{s.i, empty, s.peak, s.outcome == ReduceOutcome::support_limit};
    if (!commit_column(r, limits_, progress_, end, elapsed)) {
      stopped_ = true;
    } else if (cuts_ && cuts_->due(elapsed)) {
      // After commit_column, so that the cut includes this column.
      cuts_->write(at_cut(), elapsed, rank_store_.store);
    }
  }
}

const RankResult& Driver::at_cut() {
  // The workers may lag behind the commits. The hashes must cover just the columns counted in
  // result_, or a walk resumed from the cut would fold on from the wrong state.
  folds_.sync();
  result_.raw_hash = folds_.raw;
  result_.echelon_hash = folds_.echelon;
  return result_;
}

// Foresees the two stops that the column about to be committed can cause, and writes the
// checkpoint while result_ does not yet hold it.
void Driver::cut_before_stop(const DriverSlot& s, double elapsed) {
  const RankResult& r = result_;
  const bool over = s.outcome == ReduceOutcome::support_limit;
  // The guard counts entries: the pivot's size, not the bytes of its windows.
  const std::uint64_t size = s.span.size;
  // With a limit of 100 and 90 entries stored, a pivot of 10 still fits and one of 11 is refused.
  // The second test catches a sum that wraps around 64 bits and so looks small.
  const bool refused = s.outcome == ReduceOutcome::new_pivot &&
                       (r.pivot_nonzeros + size > limits_.max_pivot_nonzeros ||
                        r.pivot_nonzeros + size < r.pivot_nonzeros);
  if (!over && !refused) return;
  cuts_->write_stop_before(at_cut(), over ? kStopSupport : kStopPivotGuard, over ? 0 : size,
                           elapsed, rank_store_.store);
}

}  // namespace conirank::mpi_detail
