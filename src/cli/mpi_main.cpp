// conirank-mpi: conirank run by an MPI launcher (mpirun, srun), one case's walk spread over
// every rank of the job. Rank 0 runs the command line and prints exactly what conirank prints;
// the other ranks take their part in its walks and print nothing.
#include <mpi.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "rank/mpi_walk.hpp"
#include "rank/output_file.hpp"

int main(int argc, char** argv) {
  int provided = 0;
  // Every reducing thread of a rank sends and receives (with less, each rank reduces on one).
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank != 0) {
    conirank::mpi_serve_walks();
    MPI_Finalize();
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  conirank::remove_temporary_files_on_signals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every case's walk spreads over the ranks.
  const int status = conirank::run_command_line(args, conirank::mpi_dense_walk);
  if (conirank::mpi_walk_unfinished()) {
    // A walk failed with the other ranks still in it (its ERROR line is out): only an abort
    // ends them.
    std::cout.flush();
    std::cerr.flush();
    MPI_Abort(MPI_COMM_WORLD, status != 0 ? status : 1);
  }
  conirank::mpi_end_walks();
  // CONIRANK_RANK_REPORT names a file for the table of what each rank did in the last walk.
  if (const char* path = std::getenv("CONIRANK_RANK_REPORT");
      path != nullptr && !conirank::mpi_last_walk_reports().empty()) {
    std::ofstream(path) << conirank::rank_report_table(conirank::mpi_last_walk_reports());
  }
  MPI_Finalize();
  return status;
}
