// The address space a rank keeps back for MPI while it walks, and hands back on a failure.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_failure.hpp"
#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"
#include "rank/mpi/mpi_workers.hpp"

namespace conirank::mpi_detail {
namespace {

std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

bool can_map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

// In a process of its own: 0 where the reserve held is the room there is under a cap the
// process has reached (once released, a mapping of its size fits where none did), and held
// twice it is one.
int release_under_a_cap() {
  hold_reserve();
  hold_reserve();
  rlimit cap{};
  cap.rlim_cur = mapped_bytes() + kReserveBytes / 2;
  cap.rlim_max = RLIM_INFINITY;
  if (::setrlimit(RLIMIT_AS, &cap) != 0) return 2;
  if (can_map(kReserveBytes)) return 3;
  release_reserve();
  release_reserve();
  if (!can_map(kReserveBytes)) return 4;
  hold_reserve();
  if (can_map(kReserveBytes)) return 5;
  return 0;
}

TEST(FailureReserveDeathTest, ReleasingItMakesRoomUnderACap) {
  EXPECT_EXIT(std::_Exit(release_under_a_cap()), ::testing::ExitedWithCode(0), "");
}

// In a process of its own, a one-rank MPI job (started without a launcher): a failure of rank
// 0's reducing worker is noted in the process for the driver and sent to it, "rank 0: " and
// the message; the worker then waits until the walk is given up. 0 when all of that holds.
int report_on_the_drivers_rank() {
  int provided = 0;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) return 2;
  if (provided < MPI_THREAD_MULTIPLE) return 77;
  if (local_failure() != nullptr) return 3;
  const Workers workers(std::vector<int>{1});  // the driver and rank 0's reducing part
  for (std::size_t slot = 0; slot < workers.slots; ++slot) {
    MPI_Comm comm = MPI_COMM_NULL, windows = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    MPI_Comm_dup(MPI_COMM_WORLD, &windows);
    g_comms.push_back(comm);
    g_window_comms.push_back(windows);
  }
  hold_reserve();
  std::thread worker([&] { report_failure_and_wait("std::bad_alloc", workers, 1); });
  for (int ms = 0; local_failure() == nullptr && ms < 10000; ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string noted = local_failure() != nullptr ? local_failure() : "";
  char text[kFailureTextBytes + 32] = {};
  MPI_Status status;
  MPI_Recv(text, sizeof text, MPI_BYTE, 0, kTagFailure, workers.comm(0), &status);
  int length = 0;
  MPI_Get_count(&status, MPI_BYTE, &length);
  abandon_walk();
  worker.join();
  if (noted != "rank 0: std::bad_alloc") return 4;
  if (std::string(text, static_cast<std::size_t>(length)) != noted) return 5;
  return 0;
}

TEST(FailureReserve, NoFailureOnTheDriversRankUntilOneIsReported) {
  EXPECT_EQ(local_failure(), nullptr);
}

TEST(FailureReserveDeathTest, AFailureOnTheDriversRankIsNotedAndSent) {
  EXPECT_EXIT(std::_Exit(report_on_the_drivers_rank()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace conirank::mpi_detail
