// The address space a rank keeps back for MPI while it walks, and hands back on a failure.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rank/mpi/mpi_failure.hpp"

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

TEST(FailureReserve, NoFailureOnTheDriversRankUntilOneIsReported) {
  EXPECT_EQ(local_failure(), nullptr);
}

}  // namespace
}  // namespace conirank::mpi_detail
