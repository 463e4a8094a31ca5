/*
 * Reads the process-wide memory peak from getrusage; Linux gives ru_maxrss in KiB already, so it
 * goes unscaled.
 */
#include "rank/mpi/mpi_measures.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>

namespace conirank::mpi_detail {

std::uint64_t peak_resident_kib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

}  // namespace conirank::mpi_detail
