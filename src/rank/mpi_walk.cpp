#include "rank/mpi_walk.hpp"

#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "columns/labels.hpp"
#include "poly/field.hpp"
#include "rank/fingerprint.hpp"
#include "rank/fold_worker.hpp"

namespace conirank {

namespace {

using Clock = std::chrono::steady_clock;

// Message tags. Between two ranks messages arrive in the order they were sent, whatever the
// tag, since every receive here takes any tag.
enum Tag : int {
  kTagColumn = 1,  // a column on its way: ColumnHeader, then its windows
  kTagEnd,         // no more columns come from this sender
  kTagStop,        // from rank 0: the walk stopped; later columns need no work
  kTagOutcome,     // to rank 0: OutcomeHeader, then a new pivot's entry words
  kTagReport,      // to rank 0: the sender's RankReport, its last message of the walk
  kTagFailure,     // to rank 0: the sender failed; the text of its failure
};

// What rank 0 broadcasts before each walk (and once at the end, with walk = 0).
struct WalkCommand {
  std::uint64_t walk = 0;
  std::uint64_t rows = 0;
  std::uint64_t max_support = 0;
};

struct ColumnHeader {
  std::uint64_t column = 0;  // walk position
  std::uint64_t count = 0;   // nonzero rows
  std::uint64_t peak = 0;    // largest support at the start of a step so far
  std::uint32_t lead = 0;
  std::uint32_t last_row = 0;
  std::uint32_t windows = 0;
  std::uint32_t unused = 0;
};

struct OutcomeHeader {
  std::uint64_t column = 0;
  std::uint64_t peak = 0;
  std::uint32_t outcome = 0;  // a ReduceOutcome: new_pivot, reduced_to_zero or support_limit
  std::uint32_t size = 0;     // entry words that follow (a new pivot's)
};

bool g_walk_open = false;
std::vector<RankReport> g_reports;

std::uint64_t nanoseconds_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count());
}

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int world_size() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

std::uint64_t peak_resident_kib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// Messages on their way out, each kept until MPI is done with its bytes, and spent buffers
// kept for the next messages.
class Outbox {
 public:
  std::vector<std::uint8_t> buffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void send(std::vector<std::uint8_t> bytes, int to, int tag, RankReport& report) {
    report.bytes_sent += bytes.size();
    report.messages_sent += 1;
    pending_.push_back(Pending{MPI_REQUEST_NULL, std::move(bytes)});
    Pending& p = pending_.back();
    MPI_Isend(p.bytes.data(), static_cast<int>(p.bytes.size()), MPI_BYTE, to, tag,
              MPI_COMM_WORLD, &p.request);
    reclaim();
  }

  // Takes back the buffers of the messages MPI is done with, from the oldest on.
  void reclaim() {
    while (!pending_.empty()) {
      int done = 0;
      MPI_Test(&pending_.front().request, &done, MPI_STATUS_IGNORE);
      if (!done) return;
      spare_.push_back(std::move(pending_.front().bytes));
      spare_.back().clear();
      pending_.pop_front();
    }
  }

  void wait_all() {
    for (Pending& p : pending_) MPI_Wait(&p.request, MPI_STATUS_IGNORE);
    pending_.clear();
  }

 private:
  struct Pending {
    MPI_Request request;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Pending> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// Receives the message that status announces into bytes.
void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes) {
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  bytes.resize(static_cast<std::size_t>(count));
  MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
}

template <class T>
T read_header(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof(T)) throw std::logic_error("a walk message is cut short");
  T header;
  std::memcpy(&header, bytes.data(), sizeof(T));
  return header;
}

// One rank's part of a walk: its rows, its pivots, the column it reduces.
struct Stage {
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  bool last = false;  // the last rank: every leading row it meets is in its range
  DensePivotStore store;
  std::vector<std::uint8_t> acc;
  PivotEntries entries;               // a new pivot's entries, before they become words
  std::vector<std::uint32_t> words;  // the same as words, for the message to rank 0
  RankReport report;
  ReductionStats stats;

  Stage(std::uint64_t rows, const std::vector<std::uint32_t>& ranges, int rank)
      : first_row(ranges[static_cast<std::size_t>(rank)]),
        end_row(ranges[static_cast<std::size_t>(rank) + 1]),
        last(static_cast<std::size_t>(rank) + 2 == ranges.size()),
        store(make_dense_pivot_store(rows)),
        acc(make_accumulator(store)) {
    report.first_row = first_row;
    report.end_row = end_row;
  }

  // Whether the column, whose leading row has no pivot here, leaves for a later rank.
  bool passes(const ColumnState& state) const { return !last && state.lead >= end_row; }

  // Packs the column in acc as windows after a ColumnHeader into out, clearing it.
  void pack_column(std::uint64_t column, const ColumnState& state,
                   std::vector<std::uint8_t>& out) {
    out.resize(sizeof(ColumnHeader) + state.count * kWindowBytes);
    ColumnHeader h;
    h.column = column;
    h.count = state.count;
    h.peak = state.peak;
    h.lead = state.lead;
    h.windows = pack_windows(acc.data(), store.layout.half,
                             state.lead, state.hi, state.count, 1,
                             out.data() + sizeof(ColumnHeader), h.last_row);
    std::memcpy(out.data(), &h, sizeof h);
    out.resize(sizeof(ColumnHeader) + std::size_t{h.windows} * kWindowBytes);
  }

  // Puts a column packed by pack_column into the (clean) accumulator; returns its state.
  ColumnState unpack_column(const std::vector<std::uint8_t>& bytes) {
    const ColumnHeader h = read_header<ColumnHeader>(bytes);
    if (bytes.size() != sizeof h + std::size_t{h.windows} * kWindowBytes || h.count == 0 ||
        h.lead > h.last_row || h.last_row >= store.pivot_of.size()) {
      throw std::logic_error("a column message does not fit the case");
    }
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

  // Makes the column in acc (its leading row in this range, without a pivot) a pivot of this
  // rank, and writes its normalised entries as words at out (state.count of them).
  void store_pivot(const ColumnState& state, std::uint32_t* out) {
    const AccumulatorLayout layout = store.layout;
    const std::uint64_t s = state.count;
    const std::uint8_t v = inv5(acc[acc_position(layout, state.lead)]);
    check_pivot_room(store);
    entries.rows.resize(s);
    entries.coeffs.resize(s);
    collect_rows(acc.data(), layout, state.lead, s, v, false, entries.rows.data(),
                 entries.coeffs.data());
    for (std::uint64_t u = 0; u < s; ++u) out[u] = entry_word(entries.rows[u], entries.coeffs[u]);
    const PivotSpan span = pack_pivot(store.arena, layout, acc.data(), state.lead, state.hi, s, v);
    publish_pivot(store, span);
    report.pivots += 1;
    report.pivot_entries += s;
    report.pivot_bytes += std::uint64_t{span.windows} * kWindowBytes;
  }

  // Reduces the column in acc against this rank's pivots.
  StepsEnd reduce(ColumnState& state, std::uint64_t max_support) {
    report.columns += 1;
    const std::uint64_t steps_before = stats.steps;
    const StepsEnd end = reduce_steps(store, acc.data(), state, max_support, &stats);
    report.steps += stats.steps - steps_before;
    return end;
  }
};

// A failure of this rank, sent to rank 0 (which reports it and ends the job); the rank then
// waits to be ended with it.
[[noreturn]] void report_failure_and_wait(const std::string& what) {
  const std::string text = "rank " + std::to_string(world_rank()) + ": " + what;
  MPI_Send(text.data(), static_cast<int>(text.size()), MPI_BYTE, 0, kTagFailure, MPI_COMM_WORLD);
  std::vector<std::uint8_t> bytes;
  while (true) {
    MPI_Status status;
    MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    receive(status, bytes);
  }
}

// A rank other than 0 in one walk: columns in from the rank before, out to the rank after or
// back to rank 0 as outcomes, until the rank before has no more.
void serve_one_walk(const WalkCommand& command, const std::vector<std::uint32_t>& ranges,
                    int rank) {
  Stage stage(command.rows, ranges, rank);
  Outbox out;
  std::vector<std::uint8_t> in;
  bool stopped = false;
  while (true) {
    MPI_Status status;
    const Clock::time_point wait_start = Clock::now();
    MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    stage.report.waiting_ns += nanoseconds_since(wait_start);
    receive(status, in);
    if (status.MPI_TAG == kTagStop) {
      stopped = true;
      continue;
    }
    if (status.MPI_TAG == kTagEnd) break;
    if (status.MPI_TAG != kTagColumn) throw std::logic_error("an unexpected walk message");
    if (stopped) continue;  // past the column that stopped the walk
    const Clock::time_point busy_start = Clock::now();
    const std::uint64_t column = read_header<ColumnHeader>(in).column;
    ColumnState state = stage.unpack_column(in);
    const StepsEnd end = stage.reduce(state, command.max_support);
    std::vector<std::uint8_t> bytes = out.buffer();
    if (end == StepsEnd::no_pivot && stage.passes(state)) {
      stage.pack_column(column, state, bytes);
      stage.report.busy_ns += nanoseconds_since(busy_start);
      out.send(std::move(bytes), rank + 1, kTagColumn, stage.report);
      continue;
    }
    OutcomeHeader h;
    h.column = column;
    h.peak = state.peak;
    h.outcome = static_cast<std::uint32_t>(end == StepsEnd::reduced_to_zero
                                               ? ReduceOutcome::reduced_to_zero
                                           : end == StepsEnd::support_limit
                                               ? ReduceOutcome::support_limit
                                               : ReduceOutcome::new_pivot);
    bytes.resize(sizeof h);
    if (end == StepsEnd::no_pivot) {
      h.size = static_cast<std::uint32_t>(state.count);
      bytes.resize(sizeof h + state.count * sizeof(std::uint32_t));
      stage.words.resize(state.count);
      stage.store_pivot(state, stage.words.data());
      std::memcpy(bytes.data() + sizeof h, stage.words.data(),
                  stage.words.size() * sizeof(std::uint32_t));
    }
    std::memcpy(bytes.data(), &h, sizeof h);
    stage.report.busy_ns += nanoseconds_since(busy_start);
    out.send(std::move(bytes), 0, kTagOutcome, stage.report);
  }
  if (!stage.last) out.send({}, rank + 1, kTagEnd, stage.report);
  out.wait_all();
  stage.report.peak_resident_kib = peak_resident_kib();
  MPI_Send(&stage.report, sizeof stage.report, MPI_BYTE, 0, kTagReport, MPI_COMM_WORLD);
}

// The fingerprints folded in walk order, on a thread of their own when one starts.
struct Folds {
  std::unique_ptr<FoldWorker> worker;
  const std::vector<std::uint64_t>& keys;
  std::uint64_t raw;
  std::uint64_t echelon;

  Folds(const std::vector<std::uint64_t>& k, const AccumulatorLayout& layout, std::uint64_t r,
        std::uint64_t e)
      : keys(k), raw(r), echelon(e) {
    try {
      worker = std::make_unique<FoldWorker>(keys, layout, raw, echelon);
    } catch (const std::system_error&) {
      // No thread to be had: rank 0 folds on its own thread.
    }
  }

  void column(std::int32_t i, std::int32_t j, const HomMon& monomial, const DenseColumn& c) {
    const std::size_t n = c.rows.size();
    if (worker) return worker->column(i, j, monomial, c.rows.data(), c.coeffs.data(), n);
    raw = fold_raw_label(raw, i, j, monomial);
    for (std::size_t u = 0; u < n; ++u) raw = fold_entry(raw, keys[c.rows[u]], c.coeffs[u]);
  }

  void pivot(const std::vector<std::uint32_t>& words) {
    if (worker) return worker->pivot_words(words.data(), words.size());
    echelon = fold_u64(fold_u64(echelon, keys[words.front() >> 2]), words.size());
    for (const std::uint32_t w : words) echelon = fold_entry(echelon, keys[w >> 2], (w & 3) + 1);
  }

  void finish(RankResult& result) {
    if (worker) {
      const FoldWorker::Fingerprints f = worker->finish();
      raw = f.raw;
      echelon = f.echelon;
      worker.reset();
    }
    result.raw_hash = raw;
    result.echelon_hash = echelon;
  }
};

// Rank 0's side of a walk: assembly, its own range, and the commits.
class Driver {
 public:
  Driver(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
         Clock::time_point case_start, RankResult& result, int ranks,
         const std::vector<std::uint32_t>& ranges)
      : dense_(dense),
        limits_(limits),
        progress_(progress),
        case_start_(case_start),
        result_(result),
        ranks_(ranks),
        stage_(dense.index->keys.size(), ranges, 0),
        folds_(dense.index->keys, stage_.store.layout, result.raw_hash, result.echelon_hash),
        window_(std::min<std::size_t>(std::size_t{64} * static_cast<std::size_t>(ranks), 4096)),
        slots_(window_) {
    marks_.assign(dense.index->keys.size() / 64 + 1, 0);
  }

  void run() {
    for_each_label(dense_.m, dense_.t, [&](std::int32_t i, std::int32_t j, const HomMon& mon) {
      while (!stopped_ && next_ - committed_ >= window_) handle_one(true);
      if (stopped_) return false;
      take(i, j, mon);
      while (handle_one(false)) {
      }
      return !stopped_;
    });
    while (!stopped_ && committed_ < next_) handle_one(true);
    // The others end their part: no more columns, and after a stop no more work either.
    if (stopped_) {
      for (int r = 1; r < ranks_; ++r) out_.send({}, r, kTagStop, stage_.report);
    }
    out_.send({}, 1, kTagEnd, stage_.report);
    while (reports_in_ < ranks_ - 1) handle_one(true);
    out_.wait_all();
    folds_.finish(result_);
    stage_.report.peak_resident_kib = peak_resident_kib();
    reports_[0] = stage_.report;
  }

  std::vector<RankReport> reports_ = std::vector<RankReport>(1);
  ReductionStats& stats() { return stage_.stats; }

 private:
  struct Slot {
    bool done = false;
    std::int32_t i = 0;
    std::int32_t j = 0;
    HomMon monomial{};
    DenseColumn column;
    ReduceOutcome outcome = ReduceOutcome::reduced_to_zero;
    std::uint64_t peak = 0;
    std::vector<std::uint32_t> pivot;  // a new pivot's entry words
  };

  Slot& slot(std::uint64_t c) { return slots_[c % window_]; }

  // Assembles column next_ and takes it through rank 0's range.
  void take(std::int32_t i, std::int32_t j, const HomMon& monomial) {
    const std::uint64_t c = next_++;
    const Clock::time_point busy_start = Clock::now();
    struct Busy {
      std::uint64_t& ns;
      Clock::time_point start;
      ~Busy() { ns += nanoseconds_since(start); }
    } const busy{stage_.report.busy_ns, busy_start};
    Slot& s = slot(c);
    s.i = i;
    s.j = j;
    s.monomial = monomial;
    std::uint8_t* acc = stage_.acc.data();
    assemble_dense_column(dense_.m, i, j, monomial, *dense_.t1_sorted, *dense_.y1_sorted,
                          *dense_.index, acc, acc + stage_.store.layout.half, marks_, s.column);
    const std::size_t n = s.column.rows.size();
    stage_.stats.assembled_entries += n;
    s.peak = 0;
    if (n == 0) {
      s.done = true;
      return commit_ready();
    }
    ColumnState state{n, s.column.rows.front(), s.column.rows.back(), 0};
    const StepsEnd end = stage_.reduce(state, limits_.max_support);
    if (end == StepsEnd::no_pivot && stage_.passes(state)) {
      std::vector<std::uint8_t> bytes = out_.buffer();
      stage_.pack_column(c, state, bytes);
      out_.send(std::move(bytes), 1, kTagColumn, stage_.report);
      return;
    }
    s.peak = state.peak;
    if (end == StepsEnd::reduced_to_zero) {
      s.outcome = ReduceOutcome::reduced_to_zero;
    } else if (end == StepsEnd::support_limit) {
      s.outcome = ReduceOutcome::support_limit;
    } else {
      s.outcome = ReduceOutcome::new_pivot;
      s.pivot.resize(state.count);
      stage_.store_pivot(state, s.pivot.data());
    }
    s.done = true;
    commit_ready();
  }

  // Handles one message from another rank, waiting for one when wait is set; returns whether
  // there was one.
  bool handle_one(bool wait) {
    MPI_Status status;
    if (wait) {
      const Clock::time_point wait_start = Clock::now();
      MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
      stage_.report.waiting_ns += nanoseconds_since(wait_start);
    } else {
      int arrived = 0;
      MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
      if (!arrived) return false;
    }
    receive(status, in_);
    switch (status.MPI_TAG) {
      case kTagOutcome:
        take_outcome();
        break;
      case kTagReport: {
        RankReport report = read_header<RankReport>(in_);
        reports_.resize(static_cast<std::size_t>(ranks_));
        reports_[static_cast<std::size_t>(status.MPI_SOURCE)] = report;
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
    Slot& s = slot(h.column);
    s.outcome = static_cast<ReduceOutcome>(h.outcome);
    s.peak = h.peak;
    s.pivot.resize(h.size);
    std::memcpy(s.pivot.data(), in_.data() + sizeof h, std::size_t{h.size} * sizeof(std::uint32_t));
    s.done = true;
    commit_ready();
  }

  // Commits the done columns from the front on, in walk order: the end-of-column work of the
  // walk in one process. Stops at the first column a limit stopped.
  void commit_ready() {
    RankResult& r = result_;
    while (!stopped_ && committed_ < next_) {
      Slot& s = slot(committed_);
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
      const double elapsed =
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Clock::now() - case_start_)
                                  .count()) /
          1e9;
      if (r.completed && limits_.max_seconds > 0 && elapsed > limits_.max_seconds) {
        r.completed = false;
        r.stop_reason = kStopWallTime;
      }
      if ((r.processed_columns % 250 == 0 || !r.completed) && progress_) {
        progress_(r, s.i, elapsed);
      }
      if (!r.completed) stopped_ = true;
    }
  }

  const DenseCase& dense_;
  const Limits& limits_;
  const ProgressSink& progress_;
  Clock::time_point case_start_;
  RankResult& result_;
  int ranks_;
  Stage stage_;
  Folds folds_;
  std::size_t window_;  // most columns on their way at once
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> marks_;
  Outbox out_;
  std::vector<std::uint8_t> in_;
  std::uint64_t next_ = 0;       // columns taken
  std::uint64_t committed_ = 0;  // columns committed
  bool stopped_ = false;
  int reports_in_ = 0;
};

}  // namespace

std::vector<std::uint32_t> rank_row_ranges(std::uint64_t rows, int ranks) {
  std::vector<std::uint32_t> ranges(static_cast<std::size_t>(ranks) + 1);
  for (int r = 0; r <= ranks; ++r) {
    ranges[static_cast<std::size_t>(r)] =
        static_cast<std::uint32_t>(rows * static_cast<std::uint64_t>(r) /
                                   static_cast<std::uint64_t>(ranks));
  }
  return ranges;
}

bool mpi_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                    Clock::time_point case_start, unsigned /*threads*/, RankResult& result,
                    ReductionStats* stats) {
  const int ranks = world_size();
  if (ranks < 2) return false;
  const std::uint64_t rows = dense.index->keys.size();
  std::vector<std::uint32_t> ranges = rank_row_ranges(rows, ranks);
  WalkCommand command{1, rows, limits.max_support};
  g_walk_open = true;
  MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
  MPI_Bcast(ranges.data(), static_cast<int>(ranges.size()), MPI_UINT32_T, 0, MPI_COMM_WORLD);
  Driver driver(dense, limits, progress, case_start, result, ranks, ranges);
  driver.run();
  if (stats) stats->add(driver.stats());
  g_reports = driver.reports_;
  g_walk_open = false;
  return true;
}

void mpi_serve_walks() {
  const int rank = world_rank();
  const int ranks = world_size();
  while (true) {
    WalkCommand command;
    MPI_Bcast(&command, sizeof command, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (command.walk == 0) return;
    std::vector<std::uint32_t> ranges(static_cast<std::size_t>(ranks) + 1);
    MPI_Bcast(ranges.data(), static_cast<int>(ranges.size()), MPI_UINT32_T, 0, MPI_COMM_WORLD);
    try {
      serve_one_walk(command, ranges, rank);
    } catch (const std::exception& e) {
      report_failure_and_wait(e.what());
    } catch (...) {
      report_failure_and_wait("unknown failure");
    }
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
  out << "rank first_row end_row pivots pivot_entries pivot_bytes columns steps bytes_sent "
         "messages_sent peak_resident_kib busy_ms waiting_ms\n";
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const RankReport& p = reports[r];
    out << r << ' ' << p.first_row << ' ' << p.end_row << ' ' << p.pivots << ' '
        << p.pivot_entries << ' ' << p.pivot_bytes << ' ' << p.columns << ' ' << p.steps << ' '
        << p.bytes_sent << ' ' << p.messages_sent << ' ' << p.peak_resident_kib << ' '
        << p.busy_ns / 1000000 << ' ' << p.waiting_ns / 1000000 << '\n';
  }
  return out.str();
}

}  // namespace conirank
