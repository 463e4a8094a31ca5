// How a worker of the walk across MPI ranks reports its failure to the driver.
#pragma once

#include <cstddef>

#include "rank/mpi/mpi_workers.hpp"

namespace conirank::mpi_detail {

// The most bytes of a failure's message that a report carries.
inline constexpr std::size_t kFailureTextBytes = 512;

// A failure of a worker of this rank, sent to the driver (which reports it and ends the job)
// as "rank N: " + what (cut after kFailureTextBytes); the worker then waits to be ended with
// it, keeping MPI's progress going (it returns only once the walk is given up on this rank).
// The report itself allocates nothing; what comes meanwhile is taken in only where memory
// allows. On the driver's own rank the report is also noted in the process (see
// local_failure), before anything goes through MPI.
void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self);

// Address space this process keeps in reserve while it walks: MPI never fails a send for
// want of memory, it waits inside the send until a request of its own comes free, which,
// with every thread of the rank stopped by a failure, is never. A thread of the walk that
// fails hands the reserve back first, so that the sends already under way can finish and the
// failure can reach the driver. Holding it again after a release is a no-op until the next
// walk; both are safe from any thread.
void hold_reserve();
void release_reserve();

// The reserve's size.
inline constexpr std::size_t kReserveBytes = std::size_t{8} << 20;

// A worker on the driver's own rank failed: its report ("rank 0: ...", at most
// kFailureTextBytes, the first one kept), or nullptr. The driver ends the walk on it before
// it sends anything more.
const char* local_failure();

}  // namespace conirank::mpi_detail
