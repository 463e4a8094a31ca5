// The dense walk of one case across the processes of an MPI job, with every result of the walk
// in one process, bit for bit.
//
// The walk has workers: the driver, on rank 0's calling thread, and the reducing workers, each
// on a thread of its own, several on every rank (rank 0 too). The dense rows are cut into
// blocks, shorter at the front, where the pivots crowd, and dealt out to the reducing workers in
// turn, a thread of each rank after the other; each worker stores the pivots whose leading row
// falls in one of its blocks, in the one store of its rank, so the stored pivots are divided
// among the ranks and never move. A column goes through the blocks in row order: at each block
// its worker subtracts the pivots its rank holds for the column's leading rows, and the column
// either ends there (reduced to zero, over the support limit, or as a new pivot of the block) or
// goes on, as windows, to the block of its new leading row. Every block takes the columns that
// pass it in walk order (messages between two workers keep their order): a column that skips
// blocks sends its windows straight to its leading row's block and only its header through the
// blocks in between. So a column meets exactly the pivots it meets in one process, and ends
// where it ends there.
//
// The driver assembles every column and commits the columns in walk order as their outcomes
// come back: the counts, the peak support, the pivot memory guard, the clock test, the PROGRESS
// calls and both fingerprints (the raw one from the columns it assembled, the echelon one from
// the entries each new pivot's worker sends back, each on a thread of its own). A new pivot is
// stored by its worker before the driver has judged it; when the guard or another limit stops
// the walk at a column, the later columns are dropped, and only they can have met a pivot that
// should not have been stored. At most a fixed number of columns are on their way at once, which
// bounds the memory of every worker's messages.
//
// Everything here runs between MPI_Init and MPI_Finalize. Every worker sends and receives on
// communicators of its own thread slot; with MPI that allows it on every thread
// (MPI_THREAD_MULTIPLE), else rank 0 only drives and every other rank reduces on its main
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rank/kernels/dense_reduce.hpp"
#include "rank/kernels/rank_result.hpp"
#include "rank/kernels/step_record.hpp"
#include "rank/walks/dense_case.hpp"
#include "rank/walks/walk_cuts.hpp"

namespace conirank {

// On rank 0: the dense walk of the case across every rank of the job (a DenseWalker, see
// WalkOptions::walker). threads is the number of reducing threads of every rank; 0 gives each
// rank its share of its machine (the processors it may run on, less every thread that does not
// reduce there: each rank's main thread, and on rank 0's machine the driver, its three assembly
// threads and its two fingerprint threads; divided among the ranks there, at least one). Returns
// false, having done nothing, when the job has one rank. Fails with
// std::runtime_error("rank N: ...") when a worker of rank N fails. With cuts, the walk keeps
// its checkpoints and resumes from one as mpi_checkpoint.hpp describes.
bool mpi_dense_walk(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                    std::chrono::steady_clock::time_point case_start, unsigned threads,
                    RankResult& result, ReductionStats* stats, StepRecord* record, WalkCuts* cuts);

// On every other rank: takes part in each walk rank 0 starts, until rank 0 calls
// mpi_end_walks. Prints nothing.
void mpi_serve_walks();

// On rank 0, once no walk will follow: lets the other ranks return from mpi_serve_walks.
void mpi_end_walks();

// On rank 0: whether a walk started and did not end (it failed). The other ranks are then still
// in it, and the job can only be aborted.
bool mpi_walk_unfinished();

// The row blocks of a walk on ranks ranks with reducers reducing workers: 16 per rank, rounded
// up to a multiple of the workers' runs of blocks (mpi_blocks.hpp), so that each keeps as many.
std::size_t walk_block_count(int ranks, std::size_t reducers);

// The bounds of count row blocks over rows dense rows: block b holds rows
// bounds[b] .. bounds[b + 1] - 1, shorter at the front.
std::vector<std::uint32_t> rank_row_blocks(std::uint64_t rows, std::size_t count);

// What one worker did in the last walk.
struct RankReport {
  std::uint64_t worker = 0;         // its number (0: the driver)
  std::uint64_t rank = 0;           // its rank
  std::uint64_t thread = 0;         // its thread slot on that rank
  std::uint64_t blocks = 0;         // row blocks it keeps
  std::uint64_t rows = 0;           // dense rows in them
  std::uint64_t pivots = 0;         // pivots it stored
  std::uint64_t pivot_entries = 0;  // their entries
  std::uint64_t pivot_bytes = 0;    // their windows' bytes
  std::uint64_t columns = 0;        // columns it reduced
  std::uint64_t steps = 0;          // pivot subtractions
  std::uint64_t bytes_sent = 0;     // bytes of the messages it sent
  std::uint64_t messages_sent = 0;
  // Of them, by kind: columns (whole, or their windows sent apart), batches of column headers,
  // outcomes to the driver (a new pivot's with its windows).
  std::uint64_t column_bytes = 0;
  std::uint64_t column_messages = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t header_messages = 0;
  std::uint64_t outcome_bytes = 0;
  std::uint64_t outcome_messages = 0;
  // Of bytes_sent, those to its own rank (which cross no link).
  std::uint64_t own_rank_bytes = 0;
  std::uint64_t peak_resident_kib = 0;  // its rank's peak resident memory so far
  std::uint64_t busy_ns = 0;      // nanoseconds spent assembling, reducing and packing columns
  std::uint64_t waiting_ns = 0;   // nanoseconds spent waiting for messages
  std::uint64_t assembly_ns = 0;  // of busy_ns, nanoseconds spent assembling columns (rank 0)
};

// On rank 0: the reports of every worker of the last walk, by worker (empty before the first).
const std::vector<RankReport>& mpi_last_walk_reports();

// The reports as a table, one line per worker.
std::string rank_report_table(const std::vector<RankReport>& reports);

}  // namespace conirank
