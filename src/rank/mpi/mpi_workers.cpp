// The communicators and the workers of a walk, as every rank agrees them.
#include "rank/mpi/mpi_workers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "rank/mpi/mpi_driver.hpp"
#include "rank/walks/usable_processors.hpp"

namespace conirank::mpi_detail {

std::vector<MPI_Comm> g_comms;
std::vector<MPI_Comm> g_window_comms;

namespace {

// The set-up of a walk's communicators, where MPI reports a failure (memory under a cap, say)
// instead of ending the process: each call's failure fails with "cannot set up the walk's
// communicators". Once the set-up is over, MPI's errors are fatal again: it ends the process on
// the failure of any other call.
class SetUpErrorsReturned {
 public:
  SetUpErrorsReturned() { MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN); }
  ~SetUpErrorsReturned() { MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL); }
  SetUpErrorsReturned(const SetUpErrorsReturned&) = delete;
  SetUpErrorsReturned& operator=(const SetUpErrorsReturned&) = delete;
};

void set_up(int status) {
  if (status != MPI_SUCCESS) throw std::runtime_error("cannot set up the walk's communicators");
}

// A copy of MPI_COMM_WORLD whose failures end the process, as MPI_COMM_WORLD's usually do.
MPI_Comm world_copy() {
  MPI_Comm comm = MPI_COMM_NULL;
  set_up(MPI_Comm_dup(MPI_COMM_WORLD, &comm));
  MPI_Comm_set_errhandler(comm, MPI_ERRORS_ARE_FATAL);
  return comm;
}

// Gives every rank the communicators of slots thread slots (collective: every rank calls it
// with the same count, from its main thread).
void make_communicators(std::size_t slots) {
  const SetUpErrorsReturned returned;
  while (g_comms.size() < slots) {
    const MPI_Comm comm = world_copy();
    const MPI_Comm windows = world_copy();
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
  int on_node = 1;
  int lowest = rank;  // the lowest rank on this machine: 0 where the driver runs
  {
    const SetUpErrorsReturned returned;
    set_up(MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node));
    MPI_Comm_set_errhandler(node, MPI_ERRORS_ARE_FATAL);
  }
  MPI_Comm_size(node, &on_node);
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

}  // namespace conirank::mpi_detail
