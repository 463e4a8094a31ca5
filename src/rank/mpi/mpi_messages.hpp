// The messages of the walk across MPI ranks and what carries them: the tags and headers, the
// communicators and who receives on which (Workers), the row blocks and who keeps each
// (Blocks), the nonblocking sends (Outbox) and the wait of a thread that polls (Backoff).
#pragma once

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_walk.hpp"

namespace conirank::mpi_detail {

using Clock = std::chrono::steady_clock;

// Message tags. Between two workers messages arrive in the order they were sent, whatever the
// tag, since every receive here takes any tag (MPI keeps the order of one thread's messages to
// one receiver on one communicator, and each worker receives on a communicator of its own).
enum Tag : int {
  kTagColumn = 1,  // a column on its way: ColumnHeader, then its windows unless sent apart
  kTagEnd,         // no more columns come for the block: EndMessage
  kTagOutcome,     // to the driver: OutcomeHeader, then a new pivot's entry words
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
  std::uint32_t bytes = 0;   // bytes of its windows (the message has kSpanSlack more)
  std::uint32_t block = 0;   // the block it is at
  std::uint32_t target = 0;  // the block of its leading row
  std::int32_t sender = -1;  // the rank its windows came from apart, or -1: they follow
};

// The communicators of the walks, two per thread slot (see Workers): the worker in slot k of
// each rank receives its messages on g_comms[k] and the windows sent apart from their headers
// on g_window_comms[k], with tags by column there: at most a window of columns is on its way,
// fewer than the 32768 tags every MPI has. Made on every rank alike, kept for later walks.
extern std::vector<MPI_Comm> g_comms;
extern std::vector<MPI_Comm> g_window_comms;
constexpr int kWindowTags = 32768;
inline int windows_tag(std::uint64_t column) { return static_cast<int>(column % kWindowTags); }

// The end of a block, sent after its last column (by the driver for block 0, by the worker of
// block b - 1 for block b), and whether the walk stopped: then the columns still on their way
// need no work. The stop rides on the ends, which the chain of blocks orders after every
// column, so that no worker leaves the walk with a stop unread.
struct EndMessage {
  std::uint32_t block = 0;
  std::uint32_t stopped = 0;
};

struct OutcomeHeader {
  std::uint64_t column = 0;
  std::uint64_t peak = 0;
  std::uint32_t outcome = 0;  // a ReduceOutcome: new_pivot, reduced_to_zero or support_limit
  std::uint32_t size = 0;     // entry words that follow (a new pivot's)
};

// The nanoseconds from from until now.
std::uint64_t nanoseconds_since(Clock::time_point from);

// This process's rank in the job, and the job's ranks.
int world_rank();
int world_size();

// Who takes part in a walk. Worker 0 is the driver, on rank 0's calling thread: it has the
// columns assembled, commits them and folds the fingerprints, and keeps no rows. Workers 1, 2,
// ... are the ranks' reducing parts, one per rank in rank order (rank 0's, on a thread of its
// own beside the driver, only when MPI can be called from both), each with a pool of threads.
// A worker receives on the communicators of its thread slot: the driver slot 0, rank 0's
// reducing part slot 1, every other rank's slot 0.
struct Workers {
  struct Place {
    int rank = 0;
    int slot = 0;
  };
  std::vector<Place> places;  // by worker
  std::size_t slots = 1;      // thread slots in use on the rank with the most

  // reducing[r]: whether rank r has a reducing part.
  explicit Workers(const std::vector<int>& reducing) {
    places.push_back(Place{0, 0});
    for (std::size_t r = 0; r < reducing.size(); ++r) {
      if (reducing[r] == 0) continue;
      places.push_back(Place{static_cast<int>(r), r == 0 ? 1 : 0});
      if (r == 0) slots = 2;
    }
  }

  std::size_t count() const { return places.size(); }
  std::size_t reducers() const { return places.size() - 1; }
  // The reducing part of rank, or 0 when it has none.
  std::size_t of_rank(int rank) const {
    for (std::size_t w = 1; w < places.size(); ++w) {
      if (places[w].rank == rank) return w;
    }
    return 0;
  }
  MPI_Comm comm(std::size_t worker) const { return g_comms[places[worker].slot]; }
  MPI_Comm window_comm(std::size_t worker) const { return g_window_comms[places[worker].slot]; }
};

// The reducing threads of this rank's worker when rank 0 asked for requested (0: its share).
// Collective: every rank calls it from its main thread.
int rank_threads(std::uint64_t requested, int rank);

// The workers of a walk, agreed by every rank (collective, from each rank's main thread), with
// the communicators they need.
Workers agree_workers();

// This rank's peak resident memory so far, in KiB (0 when it cannot be had).
std::uint64_t peak_resident_kib();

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
void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes, MPI_Comm comm);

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

// The most bytes of a failure's message that a report carries.
inline constexpr std::size_t kFailureTextBytes = 512;

// A failure of a worker of this rank, sent to the driver (which reports it and ends the job)
// as "rank N: " + what (cut after kFailureTextBytes); the worker then waits to be ended with
// it, keeping MPI's progress going (it returns only once the walk is given up on this rank).
// The report itself allocates nothing; what comes meanwhile is taken in only where memory
// allows.
void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self);

// The wait of a thread that polls and found nothing: short pauses for a bounded time, then
// short sleeps, so that a thread with nothing to do gives its processor to the threads that
// work (its own rank's, the other ranks', or another program's). A message that arrives cannot
// wake a thread, so the poller looks again after each sleep; nothing is lost by sleeping, only
// the time of one sleep. What the rank's own threads hand to the poller they publish before
// moving a counter the poller reads (seq_cst, see RankEngine::changed_), so one look after the
// sleep sees it.
struct Backoff {
  unsigned rounds = 0;
  Clock::time_point idle_since{};

  void reset() { rounds = 0; }
  void wait() {
    if (rounds == 0) idle_since = Clock::now();
    ++rounds;
    if (Clock::now() - idle_since < kSpin) {
#if defined(__x86_64__) || defined(__i386__)
      for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
#endif
      return;
    }
    std::this_thread::sleep_for(kNap);
  }

  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr std::chrono::microseconds kNap{50};
};

// The step of a polling thread that found nothing to do: what waits to go goes (the queued
// headers, so that none waits with it), the sends MPI is done with give back their buffers,
// then a wait of backoff, timed in report as waiting.
void idle_step(Outbox& out, Backoff& backoff, RankReport& report);

// Sends a column packed by Stage::pack_column on its way: whole to the worker of its block when
// its leading row is there, else its windows straight to the worker of that row's block and its
// header to its block's.
void send_packed_column(std::vector<std::uint8_t> bytes, const Blocks& blocks, Outbox& out,
                        RankReport& report);

// Tells the worker of block b that no more columns come for it, and whether the walk stopped.
void send_end(std::size_t b, bool stopped, const Blocks& blocks, Outbox& out, RankReport& report);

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

}  // namespace conirank::mpi_detail
