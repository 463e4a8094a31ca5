#include "rank/mpi/mpi_failure.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"

namespace conirank::mpi_detail {

namespace {

std::mutex g_reserve_mutex;  // guards g_reserve
void* g_reserve = nullptr;

// The first failure of a worker on the driver's rank; g_failed says it is written.
char g_failure[kFailureTextBytes + 33];
std::atomic<bool> g_failed{false};
std::atomic<bool> g_failure_claimed{false};

}  // namespace

void hold_reserve() {
  const std::lock_guard<std::mutex> lock(g_reserve_mutex);
  if (g_reserve != nullptr) return;
  // Only address space: nothing is touched, so it costs no memory, only room under a cap.
  void* p =
      ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) g_reserve = p;
}

void release_reserve() {
  const std::lock_guard<std::mutex> lock(g_reserve_mutex);
  if (g_reserve == nullptr) return;
  ::munmap(g_reserve, kReserveBytes);
  g_reserve = nullptr;
}

const char* local_failure() {
  return g_failed.load(std::memory_order_acquire) ? g_failure : nullptr;
}

void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self) {
  release_reserve();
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
  if (workers.places[self].rank == 0 && !g_failure_claimed.exchange(true)) {
    // The driver, a thread of this process, may be inside a send that waits for memory: it
    // stops sending on this, and the report below (sent with the room of the reserve) wakes it.
    for (std::size_t k = 0; k < n; ++k) g_failure[k] = text[k];
    g_failure[n] = '\0';
    g_failed.store(true, std::memory_order_release);
  }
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

}  // namespace conirank::mpi_detail
