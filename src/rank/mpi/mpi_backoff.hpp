// The wait of a thread of the walk across MPI ranks that polls and found nothing to do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rank/mpi/mpi_measures.hpp"
#include "rank/mpi/mpi_outbox.hpp"
#include "rank/mpi/mpi_walk.hpp"

namespace conirank::mpi_detail {

// What the threads beside a poller ring once they have published a change it looks for, so that
// its nap ends then rather than after the whole nap: their work waits for the poller's next look
// (a column done at a block goes on only when the poller lets it go). The ring takes the mutex
// between the change and the notify, and the poller's nap checks for the change under it, so no
// ring is lost; the nap stays bounded either way.
struct Bell {
  std::mutex mutex;
  std::condition_variable rung;

  void ring() {
    { const std::lock_guard<std::mutex> lock(mutex); }
    rung.notify_one();
  }
};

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
    if (!pause()) std::this_thread::sleep_for(kNap);
  }
  // The same wait, its nap cut short by bell once changed() holds (read under the bell's mutex).
  template <class Changed>
  void wait(Bell& bell, Changed changed) {
    if (pause()) return;
    std::unique_lock<std::mutex> lock(bell.mutex);
    bell.rung.wait_for(lock, kNap, changed);
  }
  // A short pause while the thread has been idle less than kSpin; false once it is time to nap.
  bool pause() {
    if (rounds == 0) idle_since = Clock::now();
    ++rounds;
    if (Clock::now() - idle_since >= kSpin) return false;
#if defined(__x86_64__) || defined(__i386__)
    for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
#endif
    return true;
  }

  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr std::chrono::microseconds kNap{50};
};

// The step of a polling thread that found nothing to do: what waits to go goes (the queued
// headers, so that none waits with it), the sends MPI is done with give back their buffers,
// then a wait of backoff, timed in report as waiting.
void idle_step(Outbox& out, Backoff& backoff, RankReport& report);

// The same step, its nap cut short when the threads beside the poller ring bell with a change
// (changed(), see Backoff::wait).
template <class Changed>
void idle_step(Outbox& out, Backoff& backoff, Bell& bell, Changed changed, RankReport& report) {
  const Clock::time_point start = Clock::now();
  out.flush_all_headers(report);
  out.reclaim();
  backoff.wait(bell, changed);
  report.waiting_ns += nanoseconds_since(start);
}

}  // namespace conirank::mpi_detail
