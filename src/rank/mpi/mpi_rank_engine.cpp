// The engine of a rank's reducing worker: the columns that come to the rank's blocks, each
// taken in walk order at its block, reduced on a pool of threads, and sent on in walk order.
#include "rank/mpi/mpi_rank_engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columns/tasks.hpp"
#include "rank/mpi/mpi_backoff.hpp"
#include "rank/mpi/mpi_failure.hpp"
#include "rank/mpi/mpi_measures.hpp"
#include "rank/mpi/mpi_outbox.hpp"

namespace conirank::mpi_detail {

namespace {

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
  PivotSpan pivot;         // ended as a new pivot: its windows in the rank's store
  std::uint8_t scale = 0;  // and the inverse of its leading coefficient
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

  // Stops and joins the pool threads (after a failure of the main thread, say).
  void stop() { stop_threads(); }

  // The walk of this worker, to its report to the driver. Fails as the first of its threads
  // fails.
  void run() {
    start_threads();
    const Served served = serve_blocks();
    stop_threads();
    // Given up: the job is being aborted, and nobody waits for the report.
    if (served == Served::abandoned) return;
    if (failure_) std::rethrow_exception(failure_);
    send_report();
  }

 private:
  using State = Arrival::State;

  // How the main thread's service of the blocks ends: every block done, the walk given up on
  // this rank, or a pool thread failed.
  enum class Served { done, abandoned, failed };

  void start_threads() {
    for (std::unique_ptr<Stage>& stage : stages_) {
      threads_.start([this, s = stage.get()] { work(*s); });
    }
  }

  // The main thread's loop: takes the messages and lets go what is done until every block of
  // this worker has had its end and its last column. With nothing to do, what waits to go goes,
  // then a wait.
  Served serve_blocks() {
    while (blocks_left_ != 0) {
      if (walk_abandoned()) return Served::abandoned;
      if (take_one_message() || advance()) {
        backoff_.reset();
        continue;
      }
      if (failed_.load()) return Served::failed;
      idle_step(
          out_, backoff_, bell_,
          [this] { return changed_.load() != seen_changes_ || failed_.load(); }, main_.report);
    }
    return Served::done;
  }

  // Takes one message, when one has come (this worker's own first); returns whether one had.
  bool take_one_message() {
    if (!own_messages_.empty()) {
      take_own_message();
      return true;
    }
    MPI_Status status;
    int arrived = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, main_.comm(), &arrived, &status);
    if (arrived) take_message(status);
    return arrived != 0;
  }

  // Once every block is done: the sends on their way, then the report of this worker (its main
  // thread's with what each pool thread did) to the driver.
  void send_report() {
    out_.flush_all_headers(main_.report);
    out_.wait_all();
    if (command_.record != 0) send_steps();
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

  // The steps every pool thread took, to the driver in chunks, before the report (which tells
  // the driver that they are all in); each thread's are let go once sent.
  void send_steps() {
    for (const std::unique_ptr<Stage>& stage : stages_) {
      std::vector<std::uint64_t>& keys = stage->step_keys;
      for (std::size_t at = 0; at < keys.size(); at += kStepsPerMessage) {
        const std::size_t n = std::min(kStepsPerMessage, keys.size() - at);
        MPI_Send(keys.data() + at, static_cast<int>(n * sizeof(std::uint64_t)), MPI_BYTE, 0,
                 kTagSteps, workers_.comm(0));
        main_.report.bytes_sent += n * sizeof(std::uint64_t);
        main_.report.messages_sent += 1;
      }
      keys = {};
    }
  }

  Arrival* new_arrival() {
    if (spare_.empty()) return arrivals_.emplace_back(std::make_unique<Arrival>()).get();
    Arrival* a = spare_.back();
    spare_.pop_back();
    a->state = State::queued;
    a->passing = false;
    return a;
  }

  // The end of a block, in in_.
  void take_end() {
    const EndMessage end = read_header<EndMessage>(in_);
    const std::size_t b = end.block;
    if (in_.size() != sizeof end || b >= blocks_.count() || blocks_.host(b) != self_ ||
        ended_[b] != kOpen || end.stopped > 1) {
      throw std::logic_error("an unexpected end of a block");
    }
    if (end.stopped != 0) stopped_.store(true);
    ended_[b] = kEnded;
    changed_.fetch_add(1);
  }

  // One message this worker sent itself: a column or a header between two of its blocks, or
  // the end of one of them.
  void take_own_message() {
    OwnMessage m = std::move(own_messages_.front());
    own_messages_.pop_front();
    if (m.tag == kTagEnd) {
      in_.swap(m.bytes);
      return take_end();
    }
    Arrival* a = new_arrival();
    a->bytes.swap(m.bytes);
    arrive(a, m.tag == kTagColumn);
  }

  // One message on the main thread.
  void take_message(const MPI_Status& status) {
    const MPI_Comm comm = main_.comm();
    switch (status.MPI_TAG) {
      case kTagEnd:
        receive(status, in_, comm);
        return take_end();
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
      if (h.sender == kKeptHere) {
        // Packed by this worker and kept until the header came.
        const auto kept = kept_windows_.find(h.column);
        if (kept == kept_windows_.end()) throw std::logic_error("a column's windows are missing");
        a->bytes.swap(kept->second);
        kept_windows_.erase(kept);
      } else {
        // The windows were sent before the header set out: they are on their way, or here.
        MPI_Status status;
        MPI_Probe(h.sender, windows_tag(h.column), main_.window_comm(), &status);
        receive(status, a->bytes, main_.window_comm());
      }
      const ColumnHeader w = read_header<ColumnHeader>(a->bytes);
      if (w.column != h.column || w.lead != h.lead || w.target != h.target || w.count == 0 ||
          w.lead > w.last_row || w.last_row >= main_.store.pivot_of.size() ||
          a->bytes.size() != column_message_bytes(w)) {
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
      if (b + 1 < blocks_.count()) end_on(b + 1);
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
      header_on(a.header);
    } else if (a.state == State::leaving) {
      std::vector<std::uint8_t> bytes = out_.buffer();
      bytes.swap(a.bytes);
      column_on(std::move(bytes));
    } else if (a.state == State::ended) {
      OutcomeHeader h;
      h.column = a.header.column;
      h.peak = a.peak;
      h.outcome = static_cast<std::uint32_t>(a.outcome);
      if (a.outcome == ReduceOutcome::new_pivot) {
        h.size = a.pivot.size;
        h.scale = a.scale;
        h.windows = a.pivot.windows;
        h.bytes = a.pivot.bytes;
        h.first_row = a.pivot.first_row;
        h.last_row = a.pivot.last_row;
      }
      std::vector<std::uint8_t> bytes = out_.buffer();
      bytes.resize(sizeof h + h.bytes);
      std::memcpy(bytes.data(), &h, sizeof h);
      if (h.bytes != 0) std::memcpy(bytes.data() + sizeof h, a.pivot.data, h.bytes);
      out_.send(std::move(bytes), 0, kTagOutcome, report);
    }
    if (a.bytes.capacity() > kKeptBufferBytes) a.bytes = {};
    spare_.push_back(&a);
  }

  // What goes from one block to another (send_packed_column, send_end), handed over in place
  // when this worker keeps both: nothing crosses MPI between two blocks of one worker. Every
  // block takes its columns, headers and end from the one worker of the block before it, in the
  // order that worker lets them go, so its own messages keep their order among themselves, and
  // need none against those from MPI. Windows bound for one of this worker's blocks are kept
  // until their header comes (kKeptHere), as windows sent apart wait in MPI.
  void column_on(std::vector<std::uint8_t> bytes) {
    ColumnHeader h = read_header<ColumnHeader>(bytes);
    if (h.target == h.block) {
      if (blocks_.host(h.block) == self_) {
        own_messages_.push_back(OwnMessage{kTagColumn, std::move(bytes)});
      } else {
        out_.send(std::move(bytes), blocks_.host(h.block), kTagColumn, main_.report);
      }
      return;
    }
    if (blocks_.host(h.target) == self_) {
      h.sender = kKeptHere;
      std::memcpy(bytes.data(), &h, sizeof h);
      kept_windows_[h.column] = std::move(bytes);
    } else {
      out_.send_windows(std::move(bytes), blocks_.host(h.target), windows_tag(h.column),
                        main_.report);
    }
    header_on(h);
  }

  void header_on(const ColumnHeader& h) {
    if (blocks_.host(h.block) != self_)
      return out_.send_header(h, blocks_.host(h.block), main_.report);
    const PassingHeader p = passing_part(h);
    std::vector<std::uint8_t> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    own_messages_.push_back(OwnMessage{kTagHeaders, std::move(bytes)});
  }

  void end_on(std::size_t b) {
    if (blocks_.host(b) != self_) return send_end(b, stopped_.load(), blocks_, out_, main_.report);
    const EndMessage end{static_cast<std::uint32_t>(b), stopped_.load() ? 1u : 0u};
    std::vector<std::uint8_t> bytes(sizeof end);
    std::memcpy(bytes.data(), &end, sizeof end);
    own_messages_.push_back(OwnMessage{kTagEnd, std::move(bytes)});
  }

  // A pool thread: reduces the queued columns until told to stop. It sleeps on work_ready_ while
  // there is nothing to do (tasks_ and quit_ change under mutex_, each followed by a notify).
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
          bell_.ring();
        }
      }
    } catch (...) {
      // Room for the main thread's next sends, which would otherwise wait for memory for good.
      release_reserve();
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true);
    }
    bell_.ring();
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
    // The steps each reduction below takes, when recorded: every one belongs to the column's one
    // reduction (a parked column goes on as it was packed), whichever block and thread takes it.
    std::vector<std::uint32_t>* const taken = command_.record != 0 ? &stage.step_words : nullptr;
    if (taken && h.column >> 32 != 0) {
      throw std::runtime_error("too many columns to record the dependencies");
    }
    while (true) {
      const std::uint64_t steps_before = stage.stats.steps;
      const StepsEnd end = reduce_steps(stage.store, stage.acc.data(), state, command_.max_support,
                                        &stage.stats, taken);
      stage.report.steps += stage.stats.steps - steps_before;
      if (taken) {
        for (const std::uint32_t word : *taken) stage.step_keys.push_back(step_key(h.column, word));
        taken->clear();
      }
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
      ColumnSteps noted;
      note_new_pivot(noted, stage.store.layout, stage.acc.data(), state.lead);
      a.scale = noted.scale;
      a.pivot = stage.store_pivot(state, h.column);
      a.outcome = ReduceOutcome::new_pivot;
      a.peak = state.peak;
      return State::ended;
    }
  }

  void quit() noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_ready_.notify_all();
  }

  void stop_threads() {
    quit();
    threads_.join();
  }

  const WalkCommand& command_;
  const Blocks& blocks_;
  const Workers& workers_;
  std::size_t self_;
  Stage main_;  // the main thread's: identity, report
  Outbox out_;
  Backoff backoff_;
  std::vector<std::size_t> own_;                    // this worker's blocks
  std::size_t blocks_left_ = 0;                     // of them, those not yet ended and emptied
  std::vector<std::unique_ptr<Stage>> stages_;      // by pool thread
  std::vector<std::unique_ptr<Arrival>> arrivals_;  // every arrival ever made
  std::vector<Arrival*> spare_;                     // of them, those free
  std::vector<Arrival*> leaving_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint8_t> in_, one_;
  // This worker's messages to itself, in the order sent, and the windows it keeps for its
  // blocks, by column (see column_on).
  struct OwnMessage {
    int tag;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<OwnMessage> own_messages_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> kept_windows_;
  std::uint64_t seen_changes_ = ~std::uint64_t{0};
  // Moved on (seq_cst) after every change the main thread must look at, made under mutex_ or
  // on the main thread itself; the main thread reads it before it takes mutex_ to look, so a
  // change is never missed, at worst looked at once more. The main thread polls (see Backoff):
  // it sleeps only for bounded naps, which a pool thread cuts short by ringing bell_ once it has
  // moved the counter (a column settled, a failure), so that what it settled goes on at once;
  // a message that arrives still waits for the nap's end.
  std::atomic<std::uint64_t> changed_{0};
  Bell bell_;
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
  ThreadGroup threads_{[this] { quit(); }};  // last: stopped and joined before the rest goes
};

}  // namespace

namespace {
std::atomic<bool> g_abandoned{false};
}  // namespace

void abandon_walk() { g_abandoned.store(true); }
bool walk_abandoned() { return g_abandoned.load(std::memory_order_relaxed); }

void reduce_or_report(const WalkCommand& command, const Blocks& blocks, const Workers& workers,
                      std::size_t self, RankStore& rank_store, int threads) {
  std::unique_ptr<RankEngine> engine;
  // The message is kept without allocating: memory may be what ran out.
  char failure[kFailureTextBytes + 1];
  const auto keep = [&](const char* what) {
    std::size_t n = 0;
    for (; what[n] != '\0' && n < kFailureTextBytes; ++n) failure[n] = what[n];
    failure[n] = '\0';
  };
  try {
    engine = std::make_unique<RankEngine>(command, blocks, workers, self, rank_store, threads);
    engine->run();
    // Given up: the sends still on their way keep their bytes.
    if (walk_abandoned()) (void)engine.release();
    return;
  } catch (const std::exception& e) {
    keep(e.what());
  } catch (...) {
    keep("unknown failure");
  }
  // No thread of the walk goes on past the failure; the job will be aborted, and the sends
  // still on their way keep their bytes.
  if (engine) engine->stop();
  (void)engine.release();
  report_failure_and_wait(failure, workers, self);
}

}  // namespace conirank::mpi_detail
