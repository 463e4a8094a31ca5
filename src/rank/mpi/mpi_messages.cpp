// The communicators and the workers of a walk, as every rank agrees them, and the sends and
// receives of the walk that take more than one call to MPI.
#include "rank/mpi/mpi_messages.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_driver.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/walks/fold_worker.hpp"

namespace conirank::mpi_detail {

std::vector<MPI_Comm> g_comms;
std::vector<MPI_Comm> g_window_comms;

namespace {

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

// Whether MPI may be called from every thread of this rank.
bool mpi_on_every_thread() {
  int provided = MPI_THREAD_SINGLE;
  MPI_Query_thread(&provided);
  return provided >= MPI_THREAD_MULTIPLE;
}

// Whether rank 0 only drives, without a reducing part of its own: so when MPI cannot be called
// from two of its threads, and when CONIRANK_DRIVER_ONLY=1 asks for it (then every rank calls
// MPI from one thread only, which ThreadSanitizer can follow: it cannot see the ordering MPI
// gives between two threads of one process).
bool driver_only() {
  const char* asked = std::getenv("CONIRANK_DRIVER_ONLY");
  return !mpi_on_every_thread() || (asked != nullptr && std::string(asked) == "1");
}

}  // namespace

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

int rank_threads(std::uint64_t requested, int rank) {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int on_node = 1;
  MPI_Comm_size(node, &on_node);
  int lowest = rank;  // the lowest rank on this machine: 0 where the driver runs
  MPI_Allreduce(&rank, &lowest, 1, MPI_INT, MPI_MIN, node);
  MPI_Comm_free(&node);
  if (requested > 0) return static_cast<int>(std::min<std::uint64_t>(requested, 4096));
  // Its share of the processors its machine lets it use, after every thread that does not
  // reduce: each rank's main thread, and where rank 0 runs, its driver, its assembly threads
  // and its two fingerprint threads. The rest is divided among the ranks of the machine alike,
  // so that no rank's blocks wait for a smaller pool.
  const int others = on_node + (lowest == 0 ? 1 + static_cast<int>(kAssemblyThreads) + 2 : 0);
  const int left = static_cast<int>(usable_processors()) - others;
  return std::max(1, left / std::max(on_node, 1));
}

Workers agree_workers() {
  const int mine = world_rank() != 0 || !driver_only() ? 1 : 0;
  std::vector<int> workers(static_cast<std::size_t>(world_size()));
  MPI_Allgather(&mine, 1, MPI_INT, workers.data(), 1, MPI_INT, MPI_COMM_WORLD);
  Workers agreed(workers);
  make_communicators(agreed.slots);
  return agreed;
}

std::uint64_t peak_resident_kib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes, MPI_Comm comm) {
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  bytes.resize(static_cast<std::size_t>(count));
  MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, comm,
           MPI_STATUS_IGNORE);
}

void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self) {
  // Put together in place: memory may be what ran out.
  char text[kFailureTextBytes + 32];
  std::size_t n = 0;
  for (const char c : {'r', 'a', 'n', 'k', ' '}) text[n++] = c;
  char digits[16];
  std::size_t d = 0;
  for (unsigned rank = static_cast<unsigned>(workers.places[self].rank); d == 0 || rank != 0;
       rank /= 10) {
    digits[d++] = static_cast<char>('0' + rank % 10);
  }
  while (d > 0) text[n++] = digits[--d];
  text[n++] = ':';
  text[n++] = ' ';
  for (const char* c = what; *c != '\0' && n < sizeof text; ++c) text[n++] = *c;
  MPI_Send(text, static_cast<int>(n), MPI_BYTE, 0, kTagFailure, workers.comm(0));
  // The driver ends the job on it. Until then this rank keeps MPI's progress going (its sends
  // already on their way may be what another rank waits for) and takes in what comes, where
  // there is room for it; where there is none the message waits in MPI, and so does this rank.
  std::vector<std::uint8_t> bytes;
  while (!walk_abandoned()) {
    MPI_Status status;
    int arrived = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, workers.comm(self), &arrived, &status);
    if (arrived) {
      try {
        receive(status, bytes, workers.comm(self));
        continue;
      } catch (const std::bad_alloc&) {
        bytes = std::vector<std::uint8_t>();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void send_packed_column(std::vector<std::uint8_t> bytes, const Blocks& blocks, Outbox& out,
                        RankReport& report) {
  const ColumnHeader h = read_header<ColumnHeader>(bytes);
  if (h.target == h.block) {
    return out.send(std::move(bytes), blocks.host(h.block), kTagColumn, report);
  }
  out.send_windows(std::move(bytes), blocks.host(h.target), windows_tag(h.column), report);
  out.send_header(h, blocks.host(h.block), report);
}

void send_end(std::size_t b, bool stopped, const Blocks& blocks, Outbox& out, RankReport& report) {
  std::vector<std::uint8_t> bytes = out.buffer();
  const EndMessage end{static_cast<std::uint32_t>(b), stopped ? 1u : 0u};
  bytes.resize(sizeof end);
  std::memcpy(bytes.data(), &end, sizeof end);
  out.send(std::move(bytes), blocks.host(b), kTagEnd, report);
}

void idle_step(Outbox& out, Backoff& backoff, RankReport& report) {
  const Clock::time_point start = Clock::now();
  out.flush_all_headers(report);
  out.reclaim();
  backoff.wait();
  report.waiting_ns += nanoseconds_since(start);
}

}  // namespace conirank::mpi_detail
