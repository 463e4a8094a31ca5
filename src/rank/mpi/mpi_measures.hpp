// What the workers of the walk across MPI ranks measure for their reports: time on the
// monotonic clock and the rank's peak resident memory.
#pragma once

#include <chrono>
#include <cstdint>

namespace conirank::mpi_detail {

using Clock = std::chrono::steady_clock;

// The nanoseconds from from until now.
std::uint64_t nanoseconds_since(Clock::time_point from);

// This rank's peak resident memory so far, in KiB (0 when it cannot be had).
std::uint64_t peak_resident_kib();

}  // namespace conirank::mpi_detail
