// The wait of a thread of the walk across MPI ranks that polls and found nothing to do.
#pragma once

#include <chrono>
#include <thread>

#include "rank/mpi/mpi_measures.hpp"
#include "rank/mpi/mpi_outbox.hpp"
#include "rank/mpi/mpi_walk.hpp"

namespace conirank::mpi_detail {

// The wait of a thread that polls and found nothing: short pauses for a bounded time, then
// short sleeps, so that a thread with nothing to do gives its processor to the threads that
// work (its own rank's, the other ranks', or another program's). A message that arrives cannot
// wake a thread, so the poller looks again after each sleep; nothing is lost by sleeping, only
// the time of one sleep. What the rank's own threads hand to the poller they publish before
// moving a counter the poller reads (seq_cst, see RankEngine::changed_), so one look after the
// sleep sees it.
struct Backoff {
  unsigned rounds = 0;
  Clock::time_point idle_since{};

  void reset() { rounds = 0; }
  void wait() {
    if (rounds == 0) idle_since = Clock::now();
    ++rounds;
    if (Clock::now() - idle_since < kSpin) {
#if defined(__x86_64__) || defined(__i386__)
      for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
#endif
      return;
    }
    std::this_thread::sleep_for(kNap);
  }

  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr std::chrono::microseconds kNap{50};
};

// The step of a polling thread that found nothing to do: what waits to go goes (the queued
// headers, so that none waits with it), the sends MPI is done with give back their buffers,
// then a wait of backoff, timed in report as waiting.
void idle_step(Outbox& out, Backoff& backoff, RankReport& report);

}  // namespace conirank::mpi_detail
