// Who takes part in a walk across MPI ranks (Workers), on which communicators each receives,
// and how many reducing threads each rank runs.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace conirank::mpi_detail {

// The communicators of the walks, two per thread slot (see Workers): the worker in slot k of
// each rank receives its messages on g_comms[k] and the windows sent apart from their headers
// on g_window_comms[k], with tags by column there: at most a window of columns is on its way,
// fewer than the 32768 tags every MPI has. Made on every rank alike, kept for later walks.
extern std::vector<MPI_Comm> g_comms;
extern std::vector<MPI_Comm> g_window_comms;
constexpr int kWindowTags = 32768;
inline int windows_tag(std::uint64_t column) { return static_cast<int>(column % kWindowTags); }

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

}  // namespace conirank::mpi_detail
