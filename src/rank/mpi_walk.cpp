#include "rank/mpi_walk.hpp"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "columns/labels.hpp"
#include "poly/field.hpp"
#include "rank/fingerprint.hpp"
#include "rank/fold_worker.hpp"
#include "rank/mpi_messages.hpp"

namespace conirank {

using namespace mpi_detail;

namespace {

bool g_walk_open = false;
std::vector<RankReport> g_reports;

// The pivots a rank stores, one store for all its threads: each publishes the pivots it makes,
// one at a time under the lock, and reads everyone's.
struct RankStore {
  DensePivotStore store;
  std::mutex publish;

  explicit RankStore(std::uint64_t rows) : store(make_dense_pivot_store(rows)) {}
};

// One thread's part of a walk: who it works for, the column it packs or reduces (in acc), and
// its arena of pivot windows.
struct Stage {
  const Blocks& blocks;
  const Workers& workers;
  std::size_t self = 0;  // the worker it belongs to
  RankStore& shared;
  DensePivotStore& store;
  PivotArena arena;  // the windows of the pivots this thread stores
  std::vector<std::uint8_t> acc;
  PivotEntries entries;              // a new pivot's entries
  std::vector<std::uint32_t> words;  // the same as entry words, for the commit by the driver
  RankReport report;
  ReductionStats stats;

  Stage(const Blocks& b, const Workers& w, std::size_t worker, RankStore& rank_store)
      : blocks(b),
        workers(w),
        self(worker),
        shared(rank_store),
        store(rank_store.store),
        acc(make_accumulator(store)) {
    report.worker = self;
    report.rank = static_cast<std::uint64_t>(workers.places[self].rank);
    report.thread = static_cast<std::uint64_t>(workers.places[self].slot);
  }

  MPI_Comm comm() const { return workers.comm(self); }
  MPI_Comm window_comm() const { return workers.window_comm(self); }

  // Packs the column in acc, bound for block, as windows after a ColumnHeader into out,
  // clearing acc.
  void pack_column(std::uint64_t column, std::size_t block, std::size_t target,
                   const ColumnState& state, std::vector<std::uint8_t>& out) {
    out.resize(sizeof(ColumnHeader) + state.count * kWindowBytes);
    ColumnHeader h;
    h.column = column;
    h.count = state.count;
    h.peak = state.peak;
    h.lead = state.lead;
    h.block = static_cast<std::uint32_t>(block);
    h.target = static_cast<std::uint32_t>(target);
    h.sender = target == block ? -1 : workers.places[self].rank;
    h.windows = pack_windows(acc.data(), store.layout.half, state.lead, state.hi, state.count, 1,
                             out.data() + sizeof(ColumnHeader), h.last_row);
    std::memcpy(out.data(), &h, sizeof h);
    out.resize(sizeof(ColumnHeader) + std::size_t{h.windows} * kWindowBytes);
  }

  // The header of a column message, checked against the case; windows: whether the windows
  // must follow it.
  ColumnHeader column_header(const std::vector<std::uint8_t>& bytes, bool windows) const {
    const ColumnHeader h = read_header<ColumnHeader>(bytes);
    const std::size_t size = sizeof h + (windows ? std::size_t{h.windows} * kWindowBytes : 0);
    if (bytes.size() != size || h.count == 0 || h.lead > h.last_row ||
        h.last_row >= store.pivot_of.size() || h.block > h.target || h.target >= blocks.count() ||
        blocks.host(h.block) != self || blocks.block_of(h.lead) != h.target) {
      throw std::logic_error("a column message does not fit the case");
    }
    return h;
  }

  // Puts a column packed by pack_column into the (clean) accumulator; returns its state.
  ColumnState unpack_column(const ColumnHeader& h, const std::vector<std::uint8_t>& bytes) {
    PivotSpan span;
    span.data = bytes.data() + sizeof h;
    span.windows = h.windows;
    span.size = static_cast<std::uint32_t>(h.count);
    span.first_row = h.lead;
    span.last_row = h.last_row;
    // 0 - 4 c = c: the column's coefficients land in the clean accumulator as they were.
    subtract_pivot(acc.data(), span, 4);
    return ColumnState{h.count, h.lead, h.last_row, h.peak};
  }

  // Makes the column in acc (its leading row in a block of this rank, without a pivot) a pivot
  // of this rank, its normalised entries as entry words in words.
  void store_pivot(const ColumnState& state) {
    const AccumulatorLayout layout = store.layout;
    const std::uint64_t s = state.count;
    const std::uint8_t v = inv5(acc[acc_position(layout, state.lead)]);
    entries.rows.resize(s);
    entries.coeffs.resize(s);
    words.resize(s);
    collect_rows(acc.data(), layout, state.lead, s, v, false, entries.rows.data(),
                 entries.coeffs.data());
    for (std::uint64_t u = 0; u < s; ++u) words[u] = entry_word(entries.rows[u], entries.coeffs[u]);
    const PivotSpan span = pack_pivot(arena, layout, acc.data(), state.lead, state.hi, s, v);
    {
      const std::lock_guard<std::mutex> lock(shared.publish);
      check_pivot_room(store);
      publish_pivot(store, span);
    }
    report.pivots += 1;
    report.pivot_entries += s;
    report.pivot_bytes += std::uint64_t{span.windows} * kWindowBytes;
  }
};

// A column at one block of a rank, from its arrival until it leaves the block.
struct Arrival {
  enum class State {
    queued,   // waits for a thread
    working,  // a thread reduces it
    parked,   // its leading row is in the block without a pivot, and an earlier column is still
              // in the block: packed in bytes, it waits to be the block's first
    leaving,  // packed in bytes for the next block
    ended,    // reduced to zero, over the support limit, or a new pivot
    dropped,  // after a stop: nothing more to do
  };
  State state = State::queued;
  bool passing = false;  // only its header passes the block (in header, for the next block)
  std::size_t block = 0;
  ColumnHeader header;
  std::vector<std::uint8_t> bytes;  // the column packed for the block, or for the next one
  ReduceOutcome outcome{};
  std::uint64_t peak = 0;
  std::vector<std::uint32_t> words;  // ended as a new pivot: its entry words
};

// A rank's reducing worker: its main thread takes the messages and sends what leaves, and a pool
// of threads reduces the columns.
//
// Each block of the rank takes its columns in walk order, as they arrive, and lets them go in
// walk order; in between, any number of its columns are reduced at once, against the rank's
// pivots as they are then, out of order. A column whose leading row is in the block without a
// pivot becomes its pivot only as the block's first (every earlier column that came to the
// block has left it, past that row, or ended), after looking once more, since an earlier one
// may have taken the row meanwhile. Until then it waits packed, and is reduced on when it is
// first. So every row's pivot is made by the column that makes it in one process: the earliest
// to reach the row without one. Any pivot a column meets belongs to an earlier column: a later
// column has not left the block yet, so it cannot have stored a pivot here or in a later block;
// and a row's pivot is the only one it will ever have, so meeting it early changes nothing.
class RankEngine {
 public:
  RankEngine(const WalkCommand& command, const Blocks& blocks, const Workers& workers,
             std::size_t self, RankStore& rank_store, int threads)
      : command_(command),
        blocks_(blocks),
        workers_(workers),
        self_(self),
        main_(blocks, workers, self, rank_store),
        out_(workers),
        queues_(blocks.count()),
        ended_(blocks.count(), kOpen) {
    for (std::size_t b = 0; b < blocks.count(); ++b) {
      if (blocks.host(b) != self) continue;
      own_.push_back(b);
      main_.report.blocks += 1;
      main_.report.rows += blocks.bounds[b + 1] - blocks.bounds[b];
    }
    blocks_left_ = own_.size();
    for (int t = 0; t < std::max(threads, 1); ++t) {
      stages_.push_back(std::make_unique<Stage>(blocks, workers, self, rank_store));
    }
  }
  RankEngine(const RankEngine&) = delete;
  RankEngine& operator=(const RankEngine&) = delete;

  ~RankEngine() { stop_threads(); }

  // The walk of this worker, to its report to the driver. Fails as the first of its threads
  // fails.
  void run() {
    for (std::unique_ptr<Stage>& stage : stages_) {
      threads_.emplace_back([this, s = stage.get()] { work(*s); });
    }
    const MPI_Comm comm = main_.comm();
    while (blocks_left_ != 0) {
      MPI_Status status;
      int arrived = 0;
      MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &arrived, &status);
      if (arrived) {
        take_message(status);
        backoff_.reset();
        continue;
      }
      if (advance()) {
        backoff_.reset();
        continue;
      }
      if (failed_.load()) break;
      // Nothing to do: what waits to go goes, then a wait.
      const Clock::time_point idle = Clock::now();
      out_.flush_all_headers(main_.report);
      out_.reclaim();
      backoff_.wait();
      main_.report.waiting_ns += nanoseconds_since(idle);
    }
    stop_threads();
    if (failure_) std::rethrow_exception(failure_);
    out_.flush_all_headers(main_.report);
    out_.wait_all();
    RankReport report = main_.report;
    for (const std::unique_ptr<Stage>& stage : stages_) {
      const RankReport& r = stage->report;
      report.pivots += r.pivots;
      report.pivot_entries += r.pivot_entries;
      report.pivot_bytes += r.pivot_bytes;
      report.columns += r.columns;
      report.steps += r.steps;
      report.busy_ns += r.busy_ns;
    }
    report.peak_resident_kib = peak_resident_kib();
    MPI_Send(&report, sizeof report, MPI_BYTE, 0, kTagReport, workers_.comm(0));
  }

 private:
  using State = Arrival::State;

  Arrival* new_arrival() {
    if (spare_.empty()) return arrivals_.emplace_back(std::make_unique<Arrival>()).get();
    Arrival* a = spare_.back();
    spare_.pop_back();
    a->state = State::queued;
    a->passing = false;
    a->words.clear();
    return a;
  }

  // One message on the main thread.
  void take_message(const MPI_Status& status) {
    const MPI_Comm comm = main_.comm();
    switch (status.MPI_TAG) {
      case kTagStop:
        receive(status, in_, comm);
        stopped_.store(true);
        return;
      case kTagEnd: {
        receive(status, in_, comm);
        const std::size_t b = read_header<std::uint32_t>(in_);
        if (b >= blocks_.count() || blocks_.host(b) != self_ || ended_[b] != kOpen) {
          throw std::logic_error("an unexpected end of a block");
        }
        ended_[b] = kEnded;
        changed_.fetch_add(1);
        return;
      }
      case kTagColumn: {
        Arrival* a = new_arrival();
        receive(status, a->bytes, comm);
        arrive(a, true);
        return;
      }
      case kTagHeaders:
        receive(status, in_, comm);
        take_headers(in_, one_, [&](std::vector<std::uint8_t>& one) {
          Arrival* a = new_arrival();
          a->bytes.swap(one);
          arrive(a, false);
        });
        return;
      default:
        throw std::logic_error("an unexpected walk message");
    }
  }

  // A column (its windows in a->bytes when inline) comes to one of this worker's blocks.
  void arrive(Arrival* a, bool inline_windows) {
    ColumnHeader h = main_.column_header(a->bytes, inline_windows);
    a->block = h.block;
    a->header = h;
    if (h.block < h.target) {
      // Bound for a later block: its header goes on, in its turn.
      a->passing = true;
      a->header.block += 1;
    } else if (!inline_windows) {
      // The windows were sent before the header set out: they are on their way, or here.
      MPI_Status status;
      MPI_Probe(h.sender, windows_tag(h.column), main_.window_comm(), &status);
      receive(status, a->bytes, main_.window_comm());
      const ColumnHeader w = read_header<ColumnHeader>(a->bytes);
      if (w.column != h.column ||
          a->bytes.size() != sizeof w + std::size_t{w.windows} * kWindowBytes) {
        throw std::logic_error("a column's windows do not fit its header");
      }
    }
    if (!a->passing && stopped_.load()) a->state = State::dropped;  // past the stopping column
    const bool task = !a->passing && a->state == State::queued;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queues_[a->block].push_back(a);
      if (task) tasks_.push_back(a);
    }
    if (task) work_ready_.notify_one();
    changed_.fetch_add(1);
  }

  // Lets go, in walk order, what is done at the front of each block; a parked column that is
  // now first goes back to the threads. Returns whether anything happened.
  bool advance() {
    const std::uint64_t changes = changed_.load();
    if (changes == seen_changes_) return false;
    seen_changes_ = changes;
    leaving_.clear();
    ends_.clear();
    bool woke = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const std::size_t b : own_) {
        std::deque<Arrival*>& queue = queues_[b];
        while (!queue.empty()) {
          Arrival* a = queue.front();
          if (done(*a)) {
            queue.pop_front();
            leaving_.push_back(a);
            continue;
          }
          if (a->state == State::parked) {
            a->state = State::queued;
            tasks_.push_front(a);
            woke = true;
          }
          break;
        }
        if (queue.empty() && ended_[b] == kEnded) {
          ended_[b] = kEndSent;
          ends_.push_back(b);
        }
      }
    }
    if (woke) work_ready_.notify_one();
    for (Arrival* a : leaving_) send_on(*a);
    // A block's end goes after its last column.
    for (const std::size_t b : ends_) {
      if (b + 1 < blocks_.count()) send_end(b + 1, blocks_, out_, main_.report);
      blocks_left_ -= 1;
    }
    out_.reclaim();
    return true;
  }

  // What leaves a block: a header on to the next block, a column on its way, an outcome to the
  // driver. The arrival is spare afterwards.
  void send_on(Arrival& a) {
    RankReport& report = main_.report;
    if (a.passing) {
      out_.send_header(a.header, blocks_.host(a.header.block), report);
    } else if (a.state == State::leaving) {
      std::vector<std::uint8_t> bytes = out_.buffer();
      bytes.swap(a.bytes);
      send_packed_column(std::move(bytes), blocks_, out_, report);
    } else if (a.state == State::ended) {
      OutcomeHeader h;
      h.column = a.header.column;
      h.peak = a.peak;
      h.outcome = static_cast<std::uint32_t>(a.outcome);
      const std::size_t words = a.outcome == ReduceOutcome::new_pivot ? a.words.size() : 0;
      h.size = static_cast<std::uint32_t>(words);
      std::vector<std::uint8_t> bytes = out_.buffer();
      bytes.resize(sizeof h + words * sizeof(std::uint32_t));
      std::memcpy(bytes.data(), &h, sizeof h);
      if (words != 0) {
        std::memcpy(bytes.data() + sizeof h, a.words.data(), words * sizeof(std::uint32_t));
      }
      out_.send(std::move(bytes), 0, kTagOutcome, report);
    }
    spare_.push_back(&a);
  }

  // A pool thread: reduces the queued columns until told to stop.
  void work(Stage& stage) {
    try {
      while (true) {
        Arrival* a = nullptr;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          work_ready_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
          if (quit_) return;
          a = tasks_.front();
          tasks_.pop_front();
          a->state = State::working;
        }
        // The column, then any parked column of the block that it leaves first.
        while (a != nullptr) {
          const Clock::time_point busy = Clock::now();
          const State state = reduce(stage, *a);
          stage.report.busy_ns += nanoseconds_since(busy);
          a = settle(*a, state);
          changed_.fetch_add(1);
        }
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true);
    }
  }

  static bool done(const Arrival& a) {
    return a.passing || a.state == State::leaving || a.state == State::ended ||
           a.state == State::dropped;
  }

  // Whether every column before a in its block is done with the block (under mutex_).
  bool first_in_block(const Arrival& a) const {
    for (const Arrival* x : queues_[a.block]) {
      if (x == &a) return true;
      if (!done(*x)) return false;
    }
    throw std::logic_error("a column is missing from its block");
  }

  bool first_in_block_now(const Arrival& a) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_in_block(a);
  }

  // Records the state a's reduction ended in. Returns the column this thread reduces next, if
  // any: a itself when it parked but is first by now, or the block's first column when a was
  // done and that one is parked (so that the block's claims follow one another without a trip
  // through the main thread).
  Arrival* settle(Arrival& a, State state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (state == State::parked && first_in_block(a)) return &a;
    a.state = state;
    if (!done(a)) return nullptr;
    for (Arrival* x : queues_[a.block]) {
      if (done(*x)) continue;
      if (x->state != State::parked) return nullptr;
      x->state = State::working;
      return x;
    }
    return nullptr;
  }

  // Reduces the column of a at its block (see RankEngine); returns its state then.
  State reduce(Stage& stage, Arrival& a) {
    if (stopped_.load()) return State::dropped;
    const ColumnHeader h = read_header<ColumnHeader>(a.bytes);
    ColumnState state = stage.unpack_column(h, a.bytes);
    const std::size_t b = a.block;
    stage.report.columns += 1;
    while (true) {
      const std::uint64_t steps_before = stage.stats.steps;
      const StepsEnd end =
          reduce_steps(stage.store, stage.acc.data(), state, command_.max_support, &stage.stats);
      stage.report.steps += stage.stats.steps - steps_before;
      if (end != StepsEnd::no_pivot) {
        a.outcome = end == StepsEnd::reduced_to_zero ? ReduceOutcome::reduced_to_zero
                                                     : ReduceOutcome::support_limit;
        a.peak = state.peak;
        return State::ended;
      }
      if (state.lead >= blocks_.bounds[b + 1]) {
        stage.pack_column(h.column, b + 1, blocks_.block_of(state.lead), state, a.bytes);
        return State::leaving;
      }
      if (!first_in_block_now(a)) {
        stage.pack_column(h.column, b, b, state, a.bytes);
        return State::parked;
      }
      // First in the block: no earlier column will come to its leading row now, but one may
      // have taken it since the last look.
      if (pivot_of_row(stage.store, state.lead) != kNoPivot) continue;
      stage.store_pivot(state);
      a.words.swap(stage.words);
      a.outcome = ReduceOutcome::new_pivot;
      a.peak = state.peak;
      return State::ended;
    }
  }

  void stop_threads() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  const WalkCommand& command_;
  const Blocks& blocks_;
  const Workers& workers_;
  std::size_t self_;
  Stage main_;  // the main thread's: identity, report
  Outbox out_;
  Backoff backoff_;
  std::vector<std::size_t> own_;                // this worker's blocks
  std::size_t blocks_left_ = 0;                 // of them, those not yet ended and emptied
  std::vector<std::unique_ptr<Stage>> stages_;  // by pool thread
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Arrival>> arrivals_;  // every arrival ever made
  std::vector<Arrival*> spare_;                     // of them, those free
  std::vector<Arrival*> leaving_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint8_t> in_, one_;
  std::uint64_t seen_changes_ = ~std::uint64_t{0};
  std::atomic<std::uint64_t> changed_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};

  // Under mutex_: the columns of each block in walk order, the columns waiting for a thread,
  // each arrival's state, the failure.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<std::deque<Arrival*>> queues_;
  std::deque<Arrival*> tasks_;
  // By block, on the main thread: whether its end came, and went on.
  enum : std::uint8_t { kOpen, kEnded, kEndSent };
  std::vector<std::uint8_t> ended_;
  bool quit_ = false;
  std::exception_ptr failure_;
};

// The fingerprints folded in walk order, each on a thread of its own when threads start.
struct Folds {
  std::unique_ptr<FoldWorker> raw_worker;
  std::unique_ptr<FoldWorker> echelon_worker;
  const std::vector<std::uint64_t>& keys;
  std::uint64_t raw;
  std::uint64_t echelon;

  Folds(const std::vector<std::uint64_t>& k, const AccumulatorLayout& layout, std::uint64_t r,
        std::uint64_t e)
      : keys(k), raw(r), echelon(e) {
    try {
      raw_worker = std::make_unique<FoldWorker>(keys, layout, raw, echelon);
      echelon_worker = std::make_unique<FoldWorker>(keys, layout, raw, echelon);
    } catch (const std::system_error&) {
      // Not both threads to be had: rank 0 folds on its own thread.
      raw_worker.reset();
    }
  }

  void column(std::int32_t i, std::int32_t j, const HomMon& monomial, const DenseColumn& c) {
    const std::size_t n = c.rows.size();
    if (raw_worker) return raw_worker->column(i, j, monomial, c.rows.data(), c.coeffs.data(), n);
    raw = fold_raw_label(raw, i, j, monomial);
    for (std::size_t u = 0; u < n; ++u) raw = fold_entry(raw, keys[c.rows[u]], c.coeffs[u]);
  }

  void pivot(const std::vector<std::uint32_t>& words) {
    if (raw_worker) return echelon_worker->pivot_words(words.data(), words.size());
    echelon = fold_pivot_words(echelon, keys.data(), words.data(), words.size());
  }

  void finish(RankResult& result) {
    if (raw_worker) {
      raw = raw_worker->finish().raw;
      echelon = echelon_worker->finish().echelon;
      raw_worker.reset();
      echelon_worker.reset();
    }
    result.raw_hash = raw;
    result.echelon_hash = echelon;
  }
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
  std::vector<std::uint32_t> pivot;  // a new pivot's entry words
};

// The columns assembled and packed ahead of the driver, on threads of their own: the driver
// labels each in walk order, any thread assembles it, and the driver sends them on in walk
// order. Without the threads the driver assembles each column itself when it is next.
class Assembly {
 public:
  Assembly(const DenseCase& dense, const Blocks& blocks, const Workers& workers,
           RankStore& rank_store, std::vector<DriverSlot>& slots, unsigned threads)
      : dense_(dense), slots_(slots) {
    for (unsigned t = 0; t <= threads; ++t) {
      stages_.push_back(std::make_unique<Stage>(blocks, workers, 0, rank_store));
      marks_.emplace_back(dense.index->keys.size() / 64 + 1, 0);
    }
    try {
      for (unsigned t = 1; t <= threads; ++t) threads_.emplace_back([this, t] { work(t); });
    } catch (const std::system_error&) {
      // Fewer threads: the driver assembles what they leave.
    }
  }
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;
  ~Assembly() { stop(); }

  // Column c, labelled in its slot, may be assembled.
  void label(std::uint64_t c) {
    if (threads_.empty()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      labelled_ = c + 1;
    }
    ready_.notify_one();
  }

  // Whether column c is assembled; the driver assembles it here when no thread does. Fails as
  // an assembling thread failed.
  bool assembled(std::uint64_t c) {
    DriverSlot& s = slots_[c % slots_.size()];
    if (s.assembled_for.load(std::memory_order_acquire) == c) return true;
    if (failed_.load()) {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::rethrow_exception(failure_);
    }
    if (!threads_.empty()) return false;
    assemble(*stages_[0], marks_[0], c, s);
    return true;
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // The entries assembled and the time spent (once stopped).
  void add_to(RankReport& report, ReductionStats& stats) const {
    for (const std::unique_ptr<Stage>& stage : stages_) {
      report.assembly_ns += stage->report.assembly_ns;
      report.busy_ns += stage->report.assembly_ns;
      stats.assembled_entries += stage->stats.assembled_entries;
    }
  }

 private:
  void assemble(Stage& stage, std::vector<std::uint64_t>& marks, std::uint64_t c, DriverSlot& s) {
    const Clock::time_point start = Clock::now();
    std::uint8_t* acc = stage.acc.data();
    assemble_dense_column(dense_.m, s.i, s.j, s.monomial, *dense_.t1_sorted, *dense_.y1_sorted,
                          *dense_.index, acc, acc + stage.store.layout.half, marks, s.column);
    const std::size_t n = s.column.rows.size();
    stage.stats.assembled_entries += n;
    if (n != 0) {
      const ColumnState state{n, s.column.rows.front(), s.column.rows.back(), 0};
      stage.pack_column(c, 0, stage.blocks.block_of(state.lead), state, s.bytes);
    }
    stage.report.assembly_ns += nanoseconds_since(start);
    s.assembled_for.store(c, std::memory_order_release);
  }

  void work(unsigned t) {
    try {
      while (true) {
        std::uint64_t c = 0;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ready_.wait(lock, [&] { return quit_ || next_ < labelled_; });
          if (quit_) return;
          c = next_++;
        }
        assemble(*stages_[t], marks_[t], c, slots_[c % slots_.size()]);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true);
    }
  }

  const DenseCase& dense_;
  std::vector<DriverSlot>& slots_;
  std::vector<std::unique_ptr<Stage>> stages_;  // the driver's, then one per thread
  std::vector<std::vector<std::uint64_t>> marks_;
  std::vector<std::thread> threads_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // guards what follows
  std::condition_variable ready_;
  std::uint64_t labelled_ = 0;  // columns labelled
  std::uint64_t next_ = 0;      // the next column for a thread
  bool quit_ = false;
  std::exception_ptr failure_;
};

// Threads of the driver's rank that assemble columns.
constexpr unsigned kAssemblyThreads = 3;

// The driver's side of a walk: the assembly and the commits.
class Driver {
 public:
  Driver(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
         Clock::time_point case_start, RankResult& result, const Blocks& blocks,
         const Workers& workers, RankStore& rank_store)
      : dense_(dense),
        limits_(limits),
        progress_(progress),
        case_start_(case_start),
        result_(result),
        blocks_(blocks),
        workers_(workers),
        stage_(blocks, workers, 0, rank_store),
        folds_(dense.index->keys, stage_.store.layout, result.raw_hash, result.echelon_hash),
        window_(std::min<std::size_t>(std::size_t{64} * workers.count(), 16384)),
        slots_(window_),
        reports_(workers.count()),
        out_(workers),
        assembly_(dense, blocks, workers, rank_store, slots_, kAssemblyThreads) {}

  void run() {
    for_each_label(dense_.m, dense_.t, [&](std::int32_t i, std::int32_t j, const HomMon& mon) {
      while (!stopped_ && next_ - committed_ >= window_) pump(true);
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
    assembly_.stop();
    assembly_.add_to(stage_.report, stage_.stats);
    // The others end their part: no more columns, and after a stop no more work either.
    if (stopped_) {
      for (std::size_t w = 1; w < workers_.count(); ++w) out_.send({}, w, kTagStop, stage_.report);
    }
    send_end(0, blocks_, out_, stage_.report);  // block 0 has had its last column
    while (reports_in_ < workers_.reducers()) {
      if (!handle_one()) idle();
    }
    out_.flush_all_headers(stage_.report);
    out_.wait_all();
    folds_.finish(result_);
    stage_.report.peak_resident_kib = peak_resident_kib();
    reports_[0] = stage_.report;
  }

  const std::vector<RankReport>& reports() const { return reports_; }
  const ReductionStats& stats() const { return stage_.stats; }

 private:
  DriverSlot& slot(std::uint64_t c) { return slots_[c % window_]; }

  // Sends on the assembled columns in walk order and takes the messages that came; when wait
  // is set and neither happened, waits a little. An empty column is done as it is assembled.
  void pump(bool wait) {
    bool moved = false;
    while (sent_ < next_ && assembly_.assembled(sent_)) {
      DriverSlot& s = slot(sent_++);
      moved = true;
      if (s.column.rows.empty()) {
        s.done = true;
        commit_ready();
        continue;
      }
      std::vector<std::uint8_t> bytes = out_.buffer();
      bytes.swap(s.bytes);
      send_packed_column(std::move(bytes), blocks_, out_, stage_.report);
    }
    while (handle_one()) moved = true;
    if (moved) backoff_.reset();
    if (wait && !moved) idle();
  }

  // Nothing to do for now: what waits to go goes, then a wait (timed as waiting).
  void idle() {
    const Clock::time_point start = Clock::now();
    out_.flush_all_headers(stage_.report);
    out_.reclaim();
    backoff_.wait();
    stage_.report.waiting_ns += nanoseconds_since(start);
  }

  // Handles one message from a worker, if one came; returns whether one did.
  bool handle_one() {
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
      case kTagReport: {
        const RankReport report = read_header<RankReport>(in_);
        if (report.worker == 0 || report.worker >= reports_.size()) {
          throw std::logic_error("a report from no worker of the walk");
        }
        reports_[report.worker] = report;
        ++reports_in_;
        break;
      }
      case kTagFailure:
        throw std::runtime_error(std::string(in_.begin(), in_.end()));
      default:
        throw std::logic_error("an unexpected walk message");
    }
    out_.reclaim();
    return true;
  }

  void take_outcome() {
    const OutcomeHeader h = read_header<OutcomeHeader>(in_);
    if (stopped_ || h.column < committed_ || h.column >= next_) return;  // dropped after a stop
    if (in_.size() != sizeof h + std::size_t{h.size} * sizeof(std::uint32_t)) {
      throw std::logic_error("an outcome message does not fit");
    }
    DriverSlot& s = slot(h.column);
    s.outcome = static_cast<ReduceOutcome>(h.outcome);
    s.peak = h.peak;
    s.pivot.resize(h.size);
    if (h.size != 0) {
      std::memcpy(s.pivot.data(), in_.data() + sizeof h,
                  std::size_t{h.size} * sizeof(std::uint32_t));
    }
    s.done = true;
    commit_ready();
  }

  // Commits the done columns from the front on, in walk order: the end-of-column work of the
  // walk in one process. Stops at the first column a limit stopped.
  void commit_ready() {
    RankResult& r = result_;
    while (!stopped_ && committed_ < next_) {
      DriverSlot& s = slot(committed_);
      if (!s.done) return;
      s.done = false;
      ++committed_;
      r.processed_columns += 1;
      r.layer_columns[static_cast<std::size_t>(s.i)] += 1;
      folds_.column(s.i, s.j, s.monomial, s.column);
      if (s.column.rows.empty()) {
        r.zero_columns += 1;
        continue;
      }
      r.peak_support = std::max(r.peak_support, s.peak);
      if (s.outcome == ReduceOutcome::support_limit) {
        r.completed = false;
        r.stop_reason = kStopSupport;
      } else if (s.outcome == ReduceOutcome::new_pivot) {
        const std::uint64_t size = s.pivot.size();
        if (r.pivot_nonzeros + size > limits_.max_pivot_nonzeros ||
            r.pivot_nonzeros + size < r.pivot_nonzeros) {
          r.completed = false;
          r.stop_reason = kStopPivotGuard;
        } else {
          r.pivot_nonzeros += size;
          r.pivot_rows_in_column_order.push_back(dense_.index->keys[s.pivot.front() >> 2]);
          r.rank += 1;
          folds_.pivot(s.pivot);
        }
      }
      end_nonempty_column(r, limits_, progress_, s.i,
                          static_cast<double>(nanoseconds_since(case_start_)) / 1e9);
      if (!r.completed) stopped_ = true;
    }
  }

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
  bool stopped_ = false;
  std::size_t reports_in_ = 0;
};

// Blocks per rank: more spread the pivots more evenly over the ranks; each costs a column one
// more message on its way.
constexpr std::size_t kBlocksPerRank = 16;

// Everything a walk's workers share on one rank, kept in one place: when the walk fails on the
// driver, the rank's other threads are left running until the job is aborted, and all of it
// must stay.
struct WalkParts {
  WalkCommand command;
  int threads;  // this rank's reducing threads
  Workers workers;
  Blocks blocks;
  RankStore store;

  // Collective: every rank builds its parts in the same steps, from its main thread, after
  // the command has come.
  explicit WalkParts(const WalkCommand& c)
      : command(c),
        threads(rank_threads(c.threads, world_rank())),
        workers(agree_workers()),
        store(c.rows) {
    blocks.reducers = workers.reducers();
    blocks.bounds.assign(walk_block_count(world_size(), blocks.reducers) + 1, 0);
    if (world_rank() == 0) blocks.bounds = rank_row_blocks(c.rows, blocks.count());
    MPI_Bcast(blocks.bounds.data(), static_cast<int>(blocks.bounds.size()), MPI_UINT32_T, 0,
              MPI_COMM_WORLD);
  }
};

// The walk of this rank's reducing worker self; its failure goes to the driver.
void reduce_or_report(WalkParts& parts, std::size_t self) {
  std::unique_ptr<RankEngine> engine;
  std::string failure;
  try {
    engine = std::make_unique<RankEngine>(parts.command, parts.blocks, parts.workers, self,
                                          parts.store, parts.threads);
    engine->run();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The job will be aborted: the sends still on their way keep their bytes.
  (void)engine.release();
  report_failure_and_wait(failure, parts.workers, self);
}

}  // namespace

std::size_t walk_block_count(int ranks, std::size_t reducers) {
  const std::size_t wanted = kBlocksPerRank * static_cast<std::size_t>(std::max(ranks, 1));
  const std::size_t per = std::max<std::size_t>(reducers, 1);
  return (wanted + per - 1) / per * per;
}

std::vector<std::uint32_t> rank_row_blocks(std::uint64_t rows, std::size_t count) {
  // The pivot entries led by the rows fall off about linearly from the first row to the last
  // (a pivot led by row r spans rows r and after): blocks of equal shares of that line are
  // short at the front and long at the back, bound b ending at the fraction
  // 1 - sqrt(1 - b / count) of the rows.
  count = std::max<std::size_t>(count, 1);
  std::vector<std::uint32_t> bounds(count + 1);
  for (std::size_t b = 0; b <= count; ++b) {
    const double share = static_cast<double>(b) / static_cast<double>(count);
    const double x = 1.0 - std::sqrt(1.0 - share);
    bounds[b] = static_cast<std::uint32_t>(
        std::min<double>(static_cast<double>(rows), std::floor(x * static_cast<double>(rows))));
  }
  bounds[0] = 0;
  bounds[count] = static_cast<std::uint32_t>(rows);
  for (std::size_t b = 1; b <= count; ++b) bounds[b] = std::max(bounds[b], bounds[b - 1]);
  return bounds;
}

bool mpi_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                    Clock::time_point case_start, unsigned threads, RankResult& result,
                    ReductionStats* stats) {
  if (world_size() < 2) return false;
  WalkCommand command{1, dense.index->keys.size(), limits.max_support, threads};
  g_walk_open = true;
  MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
  auto parts = std::make_unique<WalkParts>(command);
  std::unique_ptr<Driver> driver;
  std::thread reducer;
  try {
    // Rank 0's reducing worker, on a thread of its own beside the driver.
    if (const std::size_t self = parts->workers.of_rank(0); self != 0) {
      reducer = std::thread([&p = *parts, self] { reduce_or_report(p, self); });
    }
    driver = std::make_unique<Driver>(dense, limits, progress, case_start, result, parts->blocks,
                                      parts->workers, parts->store);
    driver->run();
    if (reducer.joinable()) reducer.join();
  } catch (...) {
    // The job will be aborted: rank 0's reducing worker, still in the walk, and MPI's sends
    // keep what they use.
    if (reducer.joinable()) reducer.detach();
    (void)parts.release();
    (void)driver.release();
    throw;
  }
  if (stats) stats->add(driver->stats());
  g_reports = driver->reports();
  g_walk_open = false;
  return true;
}

void mpi_serve_walks() {
  const int rank = world_rank();
  while (true) {
    WalkCommand command;
    MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (command.walk == 0) return;
    WalkParts parts(command);
    reduce_or_report(parts, parts.workers.of_rank(rank));
  }
}

void mpi_end_walks() {
  WalkCommand command;
  MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
}

bool mpi_walk_unfinished() { return g_walk_open; }

const std::vector<RankReport>& mpi_last_walk_reports() { return g_reports; }

std::string rank_report_table(const std::vector<RankReport>& reports) {
  std::ostringstream out;
  out << "worker rank thread blocks rows pivots pivot_entries pivot_bytes columns steps bytes_sent "
         "messages_sent peak_resident_kib busy_ms waiting_ms assembly_ms\n";
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const RankReport& p = reports[r];
    out << r << ' ' << p.rank << ' ' << p.thread << ' ' << p.blocks << ' ' << p.rows << ' '
        << p.pivots << ' ' << p.pivot_entries << ' ' << p.pivot_bytes << ' ' << p.columns << ' '
        << p.steps << ' ' << p.bytes_sent << ' ' << p.messages_sent << ' ' << p.peak_resident_kib
        << ' ' << p.busy_ns / 1000000 << ' ' << p.waiting_ns / 1000000 << ' '
        << p.assembly_ns / 1000000 << '\n';
  }
  return out.str();
}

}  // namespace conirank
