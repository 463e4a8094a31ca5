// conirank-mpi: conirank run by an MPI launcher (mpirun, srun), one case's walk spread over
// every rank of the job. Rank 0 runs the command line and prints exactly what conirank prints;
// the other ranks take their part in its walks and print nothing.
#include <fcntl.h>
#include <mpi.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "rank/mpi/mpi_walk.hpp"
#include "rank/outputs/certificate.hpp"
#include "rank/outputs/checkpoint_signals.hpp"
#include "rank/outputs/output_file.hpp"
#include "rank/walks/case_walk.hpp"

namespace {

// Whether the parent process is an MPI launcher (mpirun starts the ranks it runs on its own
// machine itself).
bool parent_is_launcher() {
  const std::string proc = "/proc/" + std::to_string(::getppid());
  char exe[4096];
  const ssize_t length = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (length <= 0) return false;
  const std::string path(exe, static_cast<std::size_t>(length));
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return name == "orterun" || name == "mpirun" || name == "mpiexec" || name == "prterun";
}

// The launcher this rank started under, while it runs: once it is killed, the rank is another
// process's child, and nobody waits for what the run writes.
pid_t g_launcher = 0;
bool launcher_still_there() { return ::getppid() == g_launcher; }

// Whether the standard output of the launcher that started this process (mpirun starts the
// ranks it runs on its own machine itself) can take nothing: this process's standard output
// is a pipe to the launcher, which writes it on and drops what it cannot write. Its standard
// output is gone (closed, or its number taken by something it only reads), /dev/full, or a
// pipe nobody reads. False where the parent is not such a launcher or cannot be looked at.
bool launcher_output_lost() {
  if (!parent_is_launcher()) return false;
  const std::string proc = "/proc/" + std::to_string(::getppid());
  const std::string out = proc + "/fd/1";
  struct stat st;
  if (::stat(out.c_str(), &st) != 0) return errno == ENOENT;
  std::ifstream info(proc + "/fdinfo/1");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) {
      const long flags = std::strtol(line.c_str() + 6, nullptr, 8);
      if ((flags & O_ACCMODE) == O_RDONLY) return true;
    }
  }
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 7)) return true;  // /dev/full
  bool lost = false;
  if (S_ISFIFO(st.st_mode)) {
    // The write end of a pipe without a reader polls as an error.
    const int fd = ::open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd end{fd, POLLOUT, 0};
    lost = ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0;
    ::close(fd);
  }
  return lost;
}

// On the signal thread of rank 0, for a signal that ends the run (the launcher passes on the
// SIGTERM, SIGINT or SIGHUP it gets to every rank): says so, and whether the outputs were
// named before it, in one ERROR line; the process then ends by the signal.
void note_ending_signal(int signal_number, pid_t) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  std::string line =
      "ERROR ended by SIG" + std::string(abbreviation ? abbreviation : "?") +
      (conirank::outputs_named() ? " after its outputs were written" : " with no output written") +
      "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// On the signal thread of a rank other than 0, before the process ends by the signal: when
// the signal comes from the launcher, which passes it on to every rank and ends the job once
// one of them has died by it, rank 0 is given half a second to say what happened.
void give_rank_0_the_word(int, pid_t sender) {
  if (sender == ::getppid()) ::usleep(500000);
}

}  // namespace

int main(int argc, char** argv) {
  // When checkpoints are kept, SIGUSR1 and, during a walk, SIGTERM and SIGINT (which the
  // launcher passes on to every rank) wait for rank 0's cut. Taken from before MPI starts: a
  // SIGUSR1 while MPI starts (a second or more on a busy machine) must not end a rank.
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--checkpoint" || arg.rfind("--checkpoint=", 0) == 0) {
      conirank::take_checkpoint_signals();
    }
  }
  // Before MPI starts its threads, which inherit the mask: the signals that end a run reach
  // the one thread that removes the temporary files and waits while the outputs are named.
  // SIGCONT too: mpirun's first word of the end of a job (rank 0 takes it below).
  conirank::remove_temporary_files_on_signals(/*take_continue=*/true);
  int provided = 0;
  // Every reducing thread of a rank sends and receives (with less, each rank reduces on one).
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
    // Where MPI reports its failure to start rather than ending the process itself.
    std::cerr << std::string("ERROR cannot start MPI\n") << std::flush;
    return 1;
  }
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank != 0) {
    conirank::set_signal_note(give_rank_0_the_word);
    conirank::mpi_serve_walks();
    MPI_Finalize();
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  conirank::set_signal_note(note_ending_signal);
  // A run whose launcher is gone (killed) names none of its outputs.
  if (parent_is_launcher()) {
    g_launcher = ::getppid();
    conirank::set_output_guard(launcher_still_there);
    // The launcher, ending the job, continues its ranks long before it passes SIGTERM on: with
    // checkpoints kept, the cut is written in that time.
    conirank::take_launcher_continue(g_launcher);
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every case's walk spreads over the ranks.
  int status = conirank::run_command_line(args, conirank::mpi_dense_walk);
  // The lines went to the launcher; where it cannot write them, they are lost as surely as
  // when conirank's own standard output fails.
  if (status != 1 && launcher_output_lost()) {
    std::cerr << "ERROR cannot write standard output\n";
    status = 1;
  }
  // Its ERROR line is out: a signal from here on (the launcher's, as the job is aborted) adds
  // none.
  if (status == 1) conirank::set_signal_note(nullptr);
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
