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
#include "rank/mpi_rank_engine.hpp"

namespace conirank {

using namespace mpi_detail;

namespace {

bool g_walk_open = false;
std::vector<RankReport> g_reports;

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
      reducer = std::thread([&p = *parts, self] {
        reduce_or_report(p.command, p.blocks, p.workers, self, p.store, p.threads);
      });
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
    reduce_or_report(parts.command, parts.blocks, parts.workers, parts.workers.of_rank(rank),
                     parts.store, parts.threads);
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
