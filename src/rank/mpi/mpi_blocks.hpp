// The row blocks of a walk across MPI ranks and who keeps each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace conirank::mpi_detail {

// Neighbouring blocks kept by one worker: a column whose leading row moves on to the next block
// stays on its rank more often (a run of 2 halves the columns that cross a link between ranks,
// against blocks dealt one at a time), while the runs stay short enough to spread the pivots.
inline constexpr std::size_t kBlockRun = 2;

// The row blocks of a walk: block b holds the dense rows bounds[b] .. bounds[b + 1] - 1 and is
// kept by worker host(b). Each worker keeps several runs of kBlockRun blocks spread over the
// rows, so that every worker, and every rank, gets about the same share of the pivots wherever
// in the rows they crowd.
struct Blocks {
  std::vector<std::uint32_t> bounds;
  std::size_t reducers = 1;

  std::size_t count() const { return bounds.size() - 1; }
  // The block of a dense row.
  std::size_t block_of(std::uint32_t row) const {
    return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), row) -
                                    bounds.begin()) -
           1;
  }
  // The reducing workers 1, 2, ... take the runs of blocks in turn; the driver, worker 0, none.
  std::size_t host(std::size_t b) const { return b / kBlockRun % reducers + 1; }
};

}  // namespace conirank::mpi_detail
