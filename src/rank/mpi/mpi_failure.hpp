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
// allows.
void report_failure_and_wait(const char* what, const Workers& workers, std::size_t self);

}  // namespace conirank::mpi_detail
