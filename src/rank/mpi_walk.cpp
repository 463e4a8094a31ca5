#include "rank/mpi_walk.hpp"

#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "columns/labels.hpp"
#include "poly/field.hpp"
#include "rank/fingerprint.hpp"
#include "rank/fold_worker.hpp"

namespace conirank {

namespace {

using Clock = std::chrono::steady_clock;

// Message tags. Between two workers messages arrive in the order they were sent, whatever the
// tag, since every receive here takes any tag (MPI keeps the order of one thread's messages to
// one receiver on one communicator, and each worker receives on a communicator of its own).
enum Tag : int {
  kTagColumn = 1,  // a column on its way: ColumnHeader, then its windows unless sent apart
  kTagEnd,         // no more columns come for the block in its one word
  kTagStop,        // from rank 0: the walk stopped; later columns need no work
  kTagOutcome,     // to rank 0: OutcomeHeader, then a new pivot's entry words
  kTagReport,      // to the driver: the sender's RankReport, its last message of the walk
  kTagFailure,     // to the driver: the sender failed; the text of its failure
  kTagHeaders,     // column headers whose windows go apart, one after the other
};

// What rank 0 broadcasts before each walk (and once at the end, with walk = 0).
struct WalkCommand {
  std::uint64_t walk = 0;
  std::uint64_t rows = 0;
  std::uint64_t max_support = 0;
  std::uint64_t threads = 0;  // reducing threads per rank, 0: each rank its share of its machine
};

// A column's header. When the column skips blocks (its leading row is past the next one), its
// windows go straight to the rank of its leading row's block, on the windows communicator, and
// the header alone goes through the blocks in between, so that every block still sees the
// columns that pass it in walk order.
struct ColumnHeader {
  std::uint64_t column = 0;  // walk position
  std::uint64_t count = 0;   // nonzero rows
  std::uint64_t peak = 0;    // largest support at the start of a step so far
  std::uint32_t lead = 0;
  std::uint32_t last_row = 0;
  std::uint32_t windows = 0;
  std::uint32_t block = 0;   // the block it is at
  std::uint32_t target = 0;  // the block of its leading row
  std::int32_t sender = -1;  // the rank its windows came from apart, or -1: they follow
};

// The communicators of the walks, two per thread slot (see Workers): the worker in slot k of
// each rank receives its messages on g_comms[k] and the windows sent apart from their headers
// on g_window_comms[k], with tags by column there: at most a window of columns is on its way,
// fewer than the 32768 tags every MPI has. Made on every rank alike, kept for later walks.
std::vector<MPI_Comm> g_comms;
std::vector<MPI_Comm> g_window_comms;
constexpr int kWindowTags = 32768;
int windows_tag(std::uint64_t column) { return static_cast<int>(column % kWindowTags); }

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

// Gives every rank the communicators of slots thread slots (collective: every rank calls it
// with the same count, from its main thread).
void make_communicators(std::size_t slots) {
  while (g_comms.size() < slots) {
    MPI_Comm comm = MPI_COMM_NULL, windows = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    MPI_Comm_dup(MPI_COMM_WORLD, &windows);
    g_comms.push_back(comm);
    g_window_comms.push_back(windows);
  }
}

// Who takes part in a walk. Worker 0 is the driver, rank 0's calling thread: it assembles,
// commits and folds, and keeps no rows. The others reduce, each on a thread of its own: rank r
// runs threads[r] of them, in thread slots 0, 1, ... (rank 0's from slot 1, the driver having
// slot 0). They are numbered a thread of each rank in turn, so that row blocks dealt out to
// them in turn spread every rank's share over the rows.
struct Workers {
  struct Place {
    int rank = 0;
    int slot = 0;
  };
  std::vector<Place> places;  // by worker
  std::size_t slots = 1;      // thread slots of the rank with the most

  explicit Workers(const std::vector<int>& threads) {
    places.push_back(Place{0, 0});
    int most = 0;
    for (const int t : threads) most = std::max(most, t);
    for (int k = 0; k < most; ++k) {
      for (std::size_t r = 0; r < threads.size(); ++r) {
        if (k >= threads[r]) continue;
        const int slot = r == 0 ? k + 1 : k;
        places.push_back(Place{static_cast<int>(r), slot});
        slots = std::max(slots, static_cast<std::size_t>(slot) + 1);
      }
    }
  }

  std::size_t count() const { return places.size(); }
  std::size_t reducers() const { return places.size() - 1; }
  // The first reducing worker of rank (the one on its main thread, on ranks other than 0).
  std::size_t first_of(int rank) const {
    for (std::size_t w = 1; w < places.size(); ++w) {
      if (places[w].rank == rank) return w;
    }
    return 0;
  }
  MPI_Comm comm(std::size_t worker) const { return g_comms[places[worker].slot]; }
  MPI_Comm window_comm(std::size_t worker) const { return g_window_comms[places[worker].slot]; }
};

// The reducing threads of this rank when rank 0 asked for requested (0: its share).
// Collective: every rank calls it from its main thread.
int rank_threads(std::uint64_t requested, int rank) {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int on_node = 1;
  MPI_Comm_size(node, &on_node);
  MPI_Comm_free(&node);
  int provided = MPI_THREAD_SINGLE;
  MPI_Query_thread(&provided);
  // Without MPI on every thread, rank 0's only thread drives and each other rank reduces on one.
  if (provided < MPI_THREAD_MULTIPLE) return rank == 0 ? 0 : 1;
  if (requested > 0) return static_cast<int>(std::min<std::uint64_t>(requested, 4096));
  // Its share: the processors it may run on, divided among the ranks of its machine; rank 0's
  // driver and its two fingerprint threads take three of its share.
  const int share = std::max(1, static_cast<int>(usable_processors()) / std::max(on_node, 1));
  return rank == 0 ? std::max(1, share - 3) : share;
}

// The workers of a walk, agreed by every rank (collective, from each rank's main thread), with
// the communicators they need.
Workers agree_workers(std::uint64_t requested) {
  const int mine = rank_threads(requested, world_rank());
  std::vector<int> threads(static_cast<std::size_t>(world_size()));
  MPI_Allgather(&mine, 1, MPI_INT, threads.data(), 1, MPI_INT, MPI_COMM_WORLD);
  Workers workers(threads);
  make_communicators(workers.slots);
  return workers;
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
  explicit Outbox(const Workers& workers) : workers_(workers), headers_(workers.count()) {}

  std::vector<std::uint8_t> buffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Sends bytes to worker to, after the headers waiting for it, so that the two keep their
  // order.
  void send(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report) {
    flush_headers(to, report);
    post(std::move(bytes), to, tag, report, false);
  }

  // Sends a column's windows to worker to apart from its header (tag by column).
  void send_windows(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report) {
    post(std::move(bytes), to, tag, report, true);
  }

  // Queues a column header for worker to: headers go out together, a batch at a time, so that a
  // column skipping many blocks costs each a few bytes, not a message.
  void send_header(const ColumnHeader& h, std::size_t to, RankReport& report) {
    std::vector<std::uint8_t>& batch = headers_[static_cast<std::size_t>(to)];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&h);
    batch.insert(batch.end(), bytes, bytes + sizeof h);
    if (batch.size() >= kBatchBytes) flush_headers(to, report);
  }

  void flush_headers(std::size_t to, RankReport& report) {
    std::vector<std::uint8_t>& batch = headers_[to];
    if (batch.empty()) return;
    std::vector<std::uint8_t> bytes = buffer();
    bytes.swap(batch);
    batch.clear();
    post(std::move(bytes), to, kTagHeaders, report, false);
  }

  // Sends every queued header: before a worker waits, so that no header waits with it.
  void flush_all_headers(RankReport& report) {
    for (std::size_t to = 0; to < headers_.size(); ++to) flush_headers(to, report);
  }

  void post(std::vector<std::uint8_t> bytes, std::size_t to, int tag, RankReport& report,
            bool windows) {
    report.bytes_sent += bytes.size();
    report.messages_sent += 1;
    pending_.push_back(Pending{MPI_REQUEST_NULL, std::move(bytes)});
    Pending& p = pending_.back();
    MPI_Isend(p.bytes.data(), static_cast<int>(p.bytes.size()), MPI_BYTE, workers_.places[to].rank,
              tag, windows ? workers_.window_comm(to) : workers_.comm(to), &p.request);
    reclaim();
  }

  // Takes back the buffers of the messages MPI is done with, from the oldest on.
  void reclaim() {
    while (!pending_.empty()) {
      int done = 0;
      MPI_Test(&pending_.front().request, &done, MPI_STATUS_IGNORE);
      if (!done) return;
      // Kept at their size: growing one again fills only the new room.
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(pending_.front().bytes));
      pending_.pop_front();
    }
  }

  void wait_all() {
    for (Pending& p : pending_) MPI_Wait(&p.request, MPI_STATUS_IGNORE);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kSpareBuffers = 64;
  static constexpr std::size_t kBatchBytes = 64 * sizeof(ColumnHeader);
  struct Pending {
    MPI_Request request;
    std::vector<std::uint8_t> bytes;
  };
  const Workers& workers_;
  std::deque<Pending> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::vector<std::uint8_t>> headers_;  // by worker, waiting to go
};

// Receives the message that status announces on comm into bytes. Only one thread receives on
// each communicator, so the message probed is the one received.
void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes, MPI_Comm comm) {
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  bytes.resize(static_cast<std::size_t>(count));
  MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, comm,
           MPI_STATUS_IGNORE);
}

template <class T>
T read_header(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof(T)) throw std::logic_error("a walk message is cut short");
  T header;
  std::memcpy(&header, bytes.data(), sizeof(T));
  return header;
}

// The row blocks of a walk: block b holds the dense rows bounds[b] .. bounds[b + 1] - 1 and is
// kept by worker host(b). Each worker keeps several blocks spread over the rows, so that
// every worker, and every rank, gets about the same share of the pivots wherever in the rows
// they crowd.
struct Blocks {
  std::vector<std::uint32_t> bounds;
  std::size_t reducers = 1;

  std::size_t count() const { return bounds.size() - 1; }
  // The block of a dense row.
  std::size_t block_of(std::uint32_t row) const {
    return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), row) -
                                    bounds.begin()) -
           1;
  }
  // The reducing workers 1, 2, ... take the blocks in turn; the driver, worker 0, none.
  std::size_t host(std::size_t b) const { return b % reducers + 1; }
};

// The pivots a rank stores, one store for all its workers: each publishes the pivots of its own
// blocks, one at a time under the lock, and reads everyone's.
struct RankStore {
  DensePivotStore store;
  std::mutex publish;

  explicit RankStore(std::uint64_t rows) : store(make_dense_pivot_store(rows)) {}
};

// One worker's part of a walk: its blocks, the column it reduces, its arena of pivot windows.
//
// A column is at one block at a time and goes through the blocks in row order, each worker
// taking the columns of each of its blocks in walk order (messages between two workers keep
// their order). At block b, its worker subtracts the pivots of the column's leading rows while
// its rank has them; the column ends there (reduced to zero, over the support limit, or as a new
// pivot when its leading row is in block b) or goes on to block b + 1. Any pivot the rank has
// then belongs to an earlier column: a later one has not passed block b yet, so it cannot have
// reached a later block either; and a row's pivot is the only one it will ever have, so
// subtracting it early changes nothing. A leading row without a pivot beyond block b waits for
// the column to reach that row's block, where every earlier column has been.
struct Stage {
  const Blocks& blocks;
  const Workers& workers;
  std::size_t self = 0;        // this worker
  std::size_t last_block = 0;  // the last block it keeps
  RankStore& shared;
  DensePivotStore& store;
  PivotArena arena;  // the windows of the pivots this worker stores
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
    report.rank = static_cast<std::uint64_t>(workers.places[self].rank);
    report.thread = static_cast<std::uint64_t>(workers.places[self].slot);
    for (std::size_t k = 0; k < blocks.count(); ++k) {
      if (blocks.host(k) != self) continue;
      last_block = k;
      report.blocks += 1;
      report.rows += blocks.bounds[k + 1] - blocks.bounds[k];
    }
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

  // Reduces the column in acc at block b of this rank. Returns true when it ends here, with
  // outcome set (and a new pivot's entries in words); false when it goes on past block b (it is
  // still in acc).
  bool reduce_at(std::size_t b, ColumnState& state, std::uint64_t max_support,
                 ReduceOutcome& outcome) {
    report.columns += 1;
    const std::uint64_t steps_before = stats.steps;
    const StepsEnd end = reduce_steps(store, acc.data(), state, max_support, &stats);
    report.steps += stats.steps - steps_before;
    if (end == StepsEnd::reduced_to_zero) {
      outcome = ReduceOutcome::reduced_to_zero;
      return true;
    }
    if (end == StepsEnd::support_limit) {
      outcome = ReduceOutcome::support_limit;
      return true;
    }
    if (state.lead < blocks.bounds[b + 1]) {
      store_pivot(state);
      outcome = ReduceOutcome::new_pivot;
      return true;
    }
    return false;
  }
};

// A failure of a worker of this rank, sent to the driver (which reports it and ends the job);
// the worker then waits to be ended with it, taking in what comes meanwhile.
[[noreturn]] void report_failure_and_wait(const std::string& what, const Workers& workers,
                                          std::size_t self) {
  const std::string text = "rank " + std::to_string(workers.places[self].rank) + ": " + what;
  MPI_Send(text.data(), static_cast<int>(text.size()), MPI_BYTE, 0, kTagFailure, workers.comm(0));
  std::vector<std::uint8_t> bytes;
  while (true) {
    MPI_Status status;
    MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, workers.comm(self), &status);
    receive(status, bytes, workers.comm(self));
  }
}

// Sends the column in acc (state), which comes to block b, on its way: to the worker of block b
// when its leading row is there, else its windows straight to the worker of its leading row's
// block and its header through block b.
void send_column(Stage& stage, Outbox& out, std::uint64_t column, std::size_t b,
                 const ColumnState& state) {
  const Blocks& blocks = stage.blocks;
  const std::size_t target = blocks.block_of(state.lead);
  std::vector<std::uint8_t> bytes = out.buffer();
  stage.pack_column(column, b, target, state, bytes);
  if (target == b) return out.send(std::move(bytes), blocks.host(b), kTagColumn, stage.report);
  const ColumnHeader header = read_header<ColumnHeader>(bytes);
  out.send_windows(std::move(bytes), blocks.host(target), windows_tag(column), stage.report);
  out.send_header(header, blocks.host(b), stage.report);
}

// Tells the worker of block b that no more columns come for it.
void send_end(std::size_t b, const Blocks& blocks, Outbox& out, RankReport& report) {
  std::vector<std::uint8_t> bytes = out.buffer();
  const auto block = static_cast<std::uint32_t>(b);
  bytes.resize(sizeof block);
  std::memcpy(bytes.data(), &block, sizeof block);
  out.send(std::move(bytes), blocks.host(b), kTagEnd, report);
}

// What a worker does with a column message: a header bound for a later block goes on to the next
// one; at its leading row's block the column (with its windows, received apart if they were
// sent so) is reduced there, unless the walk stopped. Returns true when the column ended here
// (outcome set, a new pivot's entries in stage.words).
bool take_column(Stage& stage, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& apart,
                 std::uint64_t max_support, bool stopped, Outbox& out, ReduceOutcome& outcome,
                 std::uint64_t& column, std::uint64_t& peak) {
  const Blocks& blocks = stage.blocks;
  const bool inline_windows = read_header<ColumnHeader>(in).sender < 0;
  ColumnHeader h = stage.column_header(in, inline_windows);
  column = h.column;
  if (h.block < h.target) {
    h.block += 1;
    out.send_header(h, blocks.host(h.block), stage.report);
    return false;
  }
  const std::vector<std::uint8_t>* windows = &in;
  if (!inline_windows) {
    // The windows were sent before the header set out: they are on their way, or here.
    MPI_Status status;
    MPI_Probe(h.sender, windows_tag(h.column), stage.window_comm(), &status);
    receive(status, apart, stage.window_comm());
    const ColumnHeader w = read_header<ColumnHeader>(apart);
    if (w.column != h.column || apart.size() != sizeof w + std::size_t{w.windows} * kWindowBytes) {
      throw std::logic_error("a column's windows do not fit its header");
    }
    windows = &apart;
  }
  if (stopped) return false;  // past the column that stopped the walk
  ColumnState state = stage.unpack_column(h, *windows);
  if (stage.reduce_at(h.block, state, max_support, outcome)) {
    peak = state.peak;
    return true;
  }
  send_column(stage, out, h.column, h.block + 1, state);
  return false;
}

// Finds the next message for the worker that receives on comm; when none is there, waits for
// one (timed as waiting) after sending the queued headers, unless wait is false (then returns
// false).
bool next_message(Outbox& out, RankReport& report, MPI_Comm comm, bool wait, MPI_Status& status) {
  int arrived = 0;
  MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &arrived, &status);
  if (arrived) return true;
  if (!wait) return false;
  out.flush_all_headers(report);  // nothing may wait on them while this worker waits
  const Clock::time_point wait_start = Clock::now();
  MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &status);
  report.waiting_ns += nanoseconds_since(wait_start);
  return true;
}

// The end message of a block: the next block is told in turn. Returns whether the block was
// this worker's last.
bool end_block(Stage& stage, Outbox& out, const std::vector<std::uint8_t>& message) {
  const std::size_t b = read_header<std::uint32_t>(message);
  if (b + 1 < stage.blocks.count()) send_end(b + 1, stage.blocks, out, stage.report);
  return b >= stage.last_block;
}

// Calls take for each header of a batch (kTagHeaders), each as a message of its own in one.
template <class Take>
void take_headers(const std::vector<std::uint8_t>& batch, std::vector<std::uint8_t>& one,
                  const Take& take) {
  if (batch.size() % sizeof(ColumnHeader) != 0) {
    throw std::logic_error("an unexpected walk message");
  }
  for (std::size_t at = 0; at < batch.size(); at += sizeof(ColumnHeader)) {
    one.assign(batch.begin() + static_cast<std::ptrdiff_t>(at),
               batch.begin() + static_cast<std::ptrdiff_t>(at + sizeof(ColumnHeader)));
    take(one);
  }
}

// A reducing worker in one walk: columns in, on to the worker of the next block or back to the
// driver as outcomes, until its last block has no more.
void reduce_blocks(const WalkCommand& command, const Blocks& blocks, const Workers& workers,
                   std::size_t self, RankStore& rank_store) {
  Stage stage(blocks, workers, self, rank_store);
  Outbox out(workers);
  const MPI_Comm comm = stage.comm();
  std::vector<std::uint8_t> in, apart, one;
  bool stopped = false;
  // One column message: reduced, passed on, or its outcome sent back to rank 0.
  const auto take = [&](std::vector<std::uint8_t>& message) {
    ReduceOutcome outcome{};
    std::uint64_t column = 0, peak = 0;
    if (!take_column(stage, message, apart, command.max_support, stopped, out, outcome, column,
                     peak)) {
      return;
    }
    OutcomeHeader h;
    h.column = column;
    h.peak = peak;
    h.outcome = static_cast<std::uint32_t>(outcome);
    const std::size_t words = outcome == ReduceOutcome::new_pivot ? stage.words.size() : 0;
    h.size = static_cast<std::uint32_t>(words);
    std::vector<std::uint8_t> bytes = out.buffer();
    bytes.resize(sizeof h + words * sizeof(std::uint32_t));
    std::memcpy(bytes.data(), &h, sizeof h);
    if (words != 0) {
      std::memcpy(bytes.data() + sizeof h, stage.words.data(), words * sizeof(std::uint32_t));
    }
    out.send(std::move(bytes), 0, kTagOutcome, stage.report);
  };
  while (true) {
    MPI_Status status;
    next_message(out, stage.report, comm, true, status);
    receive(status, in, comm);
    if (status.MPI_TAG == kTagStop) {
      stopped = true;
      continue;
    }
    if (status.MPI_TAG == kTagEnd) {
      if (end_block(stage, out, in)) break;
      continue;
    }
    const Clock::time_point busy_start = Clock::now();
    if (status.MPI_TAG == kTagColumn) {
      take(in);
    } else if (status.MPI_TAG == kTagHeaders) {
      take_headers(in, one, take);
    } else {
      throw std::logic_error("an unexpected walk message");
    }
    stage.report.busy_ns += nanoseconds_since(busy_start);
    out.reclaim();
  }
  out.flush_all_headers(stage.report);
  out.wait_all();
  stage.report.peak_resident_kib = peak_resident_kib();
  stage.report.worker = self;
  MPI_Send(&stage.report, sizeof stage.report, MPI_BYTE, 0, kTagReport, workers.comm(0));
}

// A reducing worker on a thread of its own, its failure reported to the driver.
void reduce_blocks_or_report(const WalkCommand& command, const Blocks& blocks,
                             const Workers& workers, std::size_t self, RankStore& rank_store) {
  try {
    reduce_blocks(command, blocks, workers, self, rank_store);
  } catch (const std::exception& e) {
    report_failure_and_wait(e.what(), workers, self);
  } catch (...) {
    report_failure_and_wait("unknown failure", workers, self);
  }
}

// The reducing workers of rank rank on threads of their own (all but the first with
// skip_first): started, and joined at the end of the walk. Fails with std::system_error when a
// thread cannot start. When the walk fails on the calling thread, the threads are left to the
// job's end, which only an abort brings (they wait on the other ranks), with everything they
// use kept.
class RankThreads {
 public:
  RankThreads(const WalkCommand& command, const Blocks& blocks, const Workers& workers, int rank,
              RankStore& rank_store, bool skip_first) {
    bool skip = skip_first;
    for (std::size_t w = 1; w < workers.count(); ++w) {
      if (workers.places[w].rank != rank) continue;
      if (skip) {
        first_ = w;
        skip = false;
        continue;
      }
      threads_.emplace_back([&command, &blocks, &workers, w, &rank_store] {
        reduce_blocks_or_report(command, blocks, workers, w, rank_store);
      });
    }
  }
  RankThreads(const RankThreads&) = delete;
  RankThreads& operator=(const RankThreads&) = delete;

  // The worker left to the calling thread (with skip_first).
  std::size_t first() const { return first_; }

  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  ~RankThreads() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.detach();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::size_t first_ = 0;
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
        out_(workers) {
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
      for (std::size_t w = 1; w < workers_.count(); ++w) out_.send({}, w, kTagStop, stage_.report);
    }
    send_end(0, blocks_, out_, stage_.report);  // block 0 has had its last column
    while (reports_in_ < workers_.reducers()) handle_one(true);
    out_.flush_all_headers(stage_.report);
    out_.wait_all();
    folds_.finish(result_);
    stage_.report.peak_resident_kib = peak_resident_kib();
    reports_[0] = stage_.report;
  }

  const std::vector<RankReport>& reports() const { return reports_; }
  const ReductionStats& stats() const { return stage_.stats; }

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

  // Assembles the next column and sends it on its way from block 0.
  void take(std::int32_t i, std::int32_t j, const HomMon& monomial) {
    const std::uint64_t c = next_++;
    const Clock::time_point busy_start = Clock::now();
    Slot& s = slot(c);
    s.i = i;
    s.j = j;
    s.monomial = monomial;
    std::uint8_t* acc = stage_.acc.data();
    assemble_dense_column(dense_.m, i, j, monomial, *dense_.t1_sorted, *dense_.y1_sorted,
                          *dense_.index, acc, acc + stage_.store.layout.half, marks_, s.column);
    stage_.report.assembly_ns += nanoseconds_since(busy_start);
    const std::size_t n = s.column.rows.size();
    stage_.stats.assembled_entries += n;
    if (n == 0) {
      s.done = true;
    } else {
      ColumnState state{n, s.column.rows.front(), s.column.rows.back(), 0};
      send_column(stage_, out_, c, 0, state);
    }
    stage_.report.busy_ns += nanoseconds_since(busy_start);
    if (s.done) commit_ready();
  }

  // Handles one message from another rank, waiting for one when wait is set; returns whether
  // there was one.
  bool handle_one(bool wait) {
    MPI_Status status;
    const MPI_Comm comm = stage_.comm();
    if (!next_message(out_, stage_.report, comm, wait, status)) return false;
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
    Slot& s = slot(h.column);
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
  std::vector<Slot> slots_;
  std::vector<RankReport> reports_;
  std::vector<std::uint64_t> marks_;
  Outbox out_;
  std::vector<std::uint8_t> in_;
  std::uint64_t next_ = 0;       // columns taken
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
  Workers workers;
  Blocks blocks;
  RankStore store;

  // Collective: every rank builds its parts in the same steps, from its main thread, after
  // the command has come.
  explicit WalkParts(const WalkCommand& c)
      : command(c), workers(agree_workers(c.threads)), store(c.rows) {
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
  try {
    RankThreads reducers(parts->command, parts->blocks, parts->workers, 0, parts->store, false);
    driver = std::make_unique<Driver>(dense, limits, progress, case_start, result, parts->blocks,
                                      parts->workers, parts->store);
    driver->run();
    reducers.join();
  } catch (...) {
    // The job will be aborted: the threads still running here, and MPI's sends, keep what
    // they use.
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
    const std::size_t first = parts.workers.first_of(rank);
    try {
      RankThreads reducers(parts.command, parts.blocks, parts.workers, rank, parts.store, true);
      reduce_blocks(parts.command, parts.blocks, parts.workers, first, parts.store);
      reducers.join();
    } catch (const std::exception& e) {
      report_failure_and_wait(e.what(), parts.workers, first);
    } catch (...) {
      report_failure_and_wait("unknown failure", parts.workers, first);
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
  out << "worker rank thread blocks rows pivots pivot_entries pivot_bytes columns steps bytes_sent "
         "messages_sent peak_resident_kib busy_ms waiting_ms assembly_ms\n";
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const RankReport& p = reports[r];
    out << r << ' ' << p.rank << ' ' << p.thread << ' ' << p.blocks << ' ' << p.rows << ' ' << p.pivots << ' ' << p.pivot_entries << ' '
        << p.pivot_bytes << ' ' << p.columns << ' ' << p.steps << ' ' << p.bytes_sent << ' '
        << p.messages_sent << ' ' << p.peak_resident_kib << ' ' << p.busy_ns / 1000000 << ' '
        << p.waiting_ns / 1000000 << ' ' << p.assembly_ns / 1000000 << '\n';
  }
  return out.str();
}

}  // namespace conirank
