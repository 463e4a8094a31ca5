/*
 * Sends queued headers and reclaims finished buffers before backing off, counting all three steps
 * as waiting time.
 */
#include "rank/mpi/mpi_backoff.hpp"

namespace conirank::mpi_detail {

void idle_step(Outbox& out, Backoff& backoff, RankReport& report) {
  const Clock::time_point start = Clock::now();
  out.flush_all_headers(report);
  out.reclaim();
  backoff.wait();
  report.waiting_ns += nanoseconds_since(start);
}

}  // namespace conirank::mpi_detail
