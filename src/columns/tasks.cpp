/*
 * Hands out task numbers from one shared counter to the calling thread and its helpers. run_tasks
 * keeps the counter, the stop flag and the first exception on its own stack, so the group holding
 * the helpers sits in an inner block and is joined before those go away. A failing task raises the
 * flag; the other threads finish the task they hold and take no more.
 */
#include "columns/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace conirank {

namespace {

std::atomic<int> g_starts_before_failure{-1};

}  // namespace

ThreadGroup::~ThreadGroup() {
  if (std::uncaught_exceptions() > 0) {
    stop_and_join();
  } else {
    join();
  }
}

void ThreadGroup::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void ThreadGroup::stop_and_join() noexcept {
  if (stop_) stop_();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void ThreadGroup::fail_start_after(int n) { g_starts_before_failure.store(n); }

// Takes one unit of the stored count per start, by compare-exchange so that concurrent starts
// cannot take the same one. With 2 stored, two starts pass, the third throws and leaves -1, and
// later starts pass again.
void ThreadGroup::fail_start_for_tests() {
  int n = g_starts_before_failure.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_starts_before_failure.compare_exchange_weak(n, n - 1)) {
      if (n == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return;
    }
  }
}

void run_tasks(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  // The threads wait for nothing but their next task (taken by one atomic step) and end when
  // none is left: the join is the only wait, and it sleeps.
  const auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t n = next.fetch_add(1);
      if (n >= count) return;
      try {
        if (!task(n)) stop.store(true);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        stop.store(true);
      }
    }
  };
  {
    ThreadGroup others([&] { stop.store(true); });
    // The caller works too: 8 threads for 3 tasks start 2 helpers, and threads = 0 or 1 starts
    // none.
    const std::size_t helpers =
        std::min<std::size_t>(threads, count) > 1 ? std::min<std::size_t>(threads, count) - 1 : 0;
    for (std::size_t w = 0; w < helpers; ++w) others.start(work);
    work();
    others.join();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace conirank
