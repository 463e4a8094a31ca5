// What the workers of the walk across MPI ranks measure for their reports: time on the
// monotonic clock and the rank's peak resident memory.
#pragma once

#include <cstdint>

#include "rank/kernels/walk_clock.hpp"

namespace conirank::mpi_detail {

using Clock = WalkClock;  // nanoseconds_since and seconds_since as every walk

// This rank's peak resident memory so far, in KiB (0 when it cannot be had).
std::uint64_t peak_resident_kib();

}  // namespace conirank::mpi_detail
