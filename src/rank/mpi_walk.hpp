// The dense walk of one case across the processes of an MPI job, with every result of the walk
// in one process, bit for bit.
//
// The dense rows are cut into blocks, 16 per rank, shorter at the front, where the pivots
// crowd, and dealt out to the ranks in turn (rank 0, which also assembles and commits every
// column, keeps none from three ranks on, and one in three of two); each rank stores the pivots
// whose leading row falls in one of its blocks, so the stored pivots are divided among the ranks
// and never move. A column goes through the blocks in row order: at each block the rank of that
// block subtracts the pivots it holds for the column's leading rows, and the column either ends
// there (reduced to zero, over the support limit, or as a new pivot of the block) or goes on, as
// windows, to the block of its new leading row. Every block takes the columns that pass it in
// walk order (messages between two ranks keep their order): a column that skips blocks sends
// its windows straight to its leading row's block and only its header through the blocks in
// between. So a column meets exactly the pivots it meets in one process, and ends where it ends
// there.
//
// Rank 0 commits the columns in walk order as their outcomes come back: the counts, the peak
// support, the pivot memory guard, the clock test, the PROGRESS calls and both fingerprints (the
// raw one from the columns it assembled, the echelon one from the entries each new pivot's rank
// sends back, each on a thread of its own). A new pivot is stored by its rank before rank 0 has
// judged it; when the guard or another limit stops the walk at a column, the later columns are
// dropped, and only they can have met a pivot that should not have been stored. At most a fixed
// number of columns are on their way at once, which bounds the memory of every rank's messages.
//
// Everything here runs between MPI_Init and MPI_Finalize, on MPI_COMM_WORLD, with MPI called
// from the main thread of each rank only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rank/dense_reduce.hpp"
#include "rank/parallel_walk.hpp"
#include "rank/rank_result.hpp"

namespace conirank {

// On rank 0: the dense walk of the case across every rank of the job (a DenseWalker, see
// set_dense_walker). threads is not used by the walk itself (each rank reduces on one thread;
// rank 0 folds the fingerprints on a second). Returns false, having done nothing, when the job
// has one rank. Fails with std::runtime_error("rank N: ...") when another rank fails.
bool mpi_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                    std::chrono::steady_clock::time_point case_start, unsigned threads,
                    RankResult& result, ReductionStats* stats);

// On every other rank: takes part in each walk rank 0 starts, until rank 0 calls
// mpi_end_walks. Prints nothing.
void mpi_serve_walks();

// On rank 0, once no walk will follow: lets the other ranks return from mpi_serve_walks.
void mpi_end_walks();

// On rank 0: whether a walk started and did not end (it failed). The other ranks are then still
// in it, and the job can only be aborted.
bool mpi_walk_unfinished();

// The bounds of the row blocks of a walk over rows dense rows on ranks ranks: block b holds
// rows bounds[b] .. bounds[b + 1] - 1. 16 blocks per rank, shorter at the front.
std::vector<std::uint32_t> rank_row_blocks(std::uint64_t rows, int ranks);

// What one rank did in the last walk.
struct RankReport {
  std::uint64_t blocks = 0;         // row blocks it keeps
  std::uint64_t rows = 0;           // dense rows in them
  std::uint64_t pivots = 0;         // pivots it stored
  std::uint64_t pivot_entries = 0;  // their entries
  std::uint64_t pivot_bytes = 0;    // their windows' bytes
  std::uint64_t columns = 0;        // columns it reduced
  std::uint64_t steps = 0;          // pivot subtractions
  std::uint64_t bytes_sent = 0;     // bytes of the messages it sent
  std::uint64_t messages_sent = 0;
  std::uint64_t peak_resident_kib = 0;  // its peak resident memory so far
  std::uint64_t busy_ns = 0;      // nanoseconds spent assembling, reducing and packing columns
  std::uint64_t waiting_ns = 0;   // nanoseconds spent waiting for messages
  std::uint64_t assembly_ns = 0;  // of busy_ns, nanoseconds spent assembling columns (rank 0)
};

// On rank 0: the reports of every rank of the last walk, by rank (empty before the first).
const std::vector<RankReport>& mpi_last_walk_reports();

// The reports as a table, one line per rank.
std::string rank_report_table(const std::vector<RankReport>& reports);

}  // namespace conirank
