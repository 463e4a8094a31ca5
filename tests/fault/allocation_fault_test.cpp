// Allocation failures placed on purpose: this test program is built with the replaced global
// operator new of failing_new.cpp, so that while a guard is alive every allocation on a thread
// other than the guard's own fails with std::bad_alloc. The walk on several threads is handed
// over to one that arms the guard once the case is built, so that its workers, and only they,
// cannot get memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "rank/walks/parallel_walk.hpp"
#include "support/failing_new.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace conirank {
namespace {

// The walk on several threads whose workers but the calling one cannot get memory.
bool walk_without_memory(const DenseCase& dense, const Limits& limits, const ProgressSink& progress,
                         std::chrono::steady_clock::time_point case_start, unsigned threads,
                         RankResult& result, ReductionStats* stats, StepRecord* record,
                         WalkCuts* cuts) {
  const testing::OtherThreadsCannotAllocate failing;
  return parallel_dense_walk(dense, limits, progress, case_start, threads, result, stats, nullptr,
                             nullptr, record, cuts);
}

// The whole program on args with the walk above, in a child process whose standard output and
// error go to files, as the program's own do: its exit status (-1 when it did not exit) and
// what it wrote.
testing::ProcessResult run_without_memory(const std::vector<std::string>& args) {
  const testing::TempFolder folder;
  const std::string out = folder.path("out"), err = folder.path("err");
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(100);
    const int status = run_command_line(args, &walk_without_memory);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The number of allocations refused, for the parent: none would mean no worker was hit.
    std::fprintf(stderr, "refused=%llu\n",
                 static_cast<unsigned long long>(testing::refused_allocations()));
    std::fflush(stderr);
    _exit(status);
  }
  testing::ProcessResult r;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  }
  r.out = testing::read_file(out);
  r.err = testing::read_file(err);
  return r;
}

// A worker of the walk on several threads that cannot get memory stops every worker: the run
// ends with the one ERROR line after whole PROGRESS lines, status 1, no RESULT line and no
// hang, on every thread count.
TEST(Hardening, AllocationFailureInAParallelWorkerStopsTheWalk) {
  for (const char* threads : {"2", "4", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const testing::ProcessResult r = run_without_memory({"--case", "6", "1", "--threads", threads});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "CASE m=6 t=1 expected_columns=1530 field=F_5 full_coupled=yes "
              "symmetry_decomposition=no\n");
    const std::vector<std::string> err = testing::lines_of(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[err.size() - 2], "ERROR std::bad_alloc");
    EXPECT_NE(err.back(), "refused=0");
    EXPECT_EQ(err.back().rfind("refused=", 0), 0u) << err.back();
    for (std::size_t n = 0; n + 2 < err.size(); ++n) {
      EXPECT_EQ(err[n].rfind("PROGRESS columns=", 0), 0u) << err[n];
    }
  }
}

}  // namespace
}  // namespace conirank
