#include "rank/mpi/mpi_failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "rank/mpi/mpi_messages.hpp"
#include "rank/mpi/mpi_rank_engine.hpp"

namespace conirank::mpi_detail {

void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self) {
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
