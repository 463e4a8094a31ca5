/*
 * Takes one already probed message off a communicator into a buffer the caller reuses, sized to
 * fit.
 */
#include "rank/mpi/mpi_messages.hpp"

#include <cstdint>
#include <vector>

namespace conirank::mpi_detail {

void receive(const MPI_Status& status, std::vector<std::uint8_t>& bytes, MPI_Comm comm) {
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  const auto n = static_cast<std::size_t>(count);
  if (bytes.capacity() > 2 * n + kKeptBufferBytes) bytes = {};
  // May throw bad_alloc; coming before MPI_Recv, that leaves the message waiting in MPI, which
  // report_failure_and_wait relies on to retry.
  bytes.resize(n);
  MPI_Recv(bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, comm,
           MPI_STATUS_IGNORE);
}

}  // namespace conirank::mpi_detail
