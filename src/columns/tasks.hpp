// Threads of one piece of work, started and joined together, and independent pieces of work run
// side by side on them: the parts of a case's build (factor products, sorted factors, the row
// numbering's term lists), each written to a place of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace conirank {

// Threads started one after the other and joined together. When a thread cannot be started
// (whatever the failure: no thread to be had, no memory for the list or for what the thread
// takes along), the group calls its stop, so that the threads already started end, joins them
// and fails: with std::bad_alloc when memory ran out, else with
// std::runtime_error("cannot start a thread"); nothing is left running and nothing crashes.
// stop must make every started thread end soon and must not fail.
class ThreadGroup {
 public:
  explicit ThreadGroup(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Joins what still runs (after calling stop when the group is left by a failure).
  ~ThreadGroup();

  // Runs body() on a new thread.
  template <class Body>
  void start(Body&& body) {
    try {
      fail_start_for_tests();
      threads_.reserve(threads_.size() + 1);
      threads_.emplace_back(std::forward<Body>(body));
    } catch (const std::bad_alloc&) {
      stop_and_join();
      throw;
    } catch (...) {
      stop_and_join();
      throw std::runtime_error("cannot start a thread");
    }
  }

  // Waits for every thread to end.
  void join();

  std::size_t size() const { return threads_.size(); }

  // Makes the start after the next n starts fail, in every group (n < 0: none fails); for
  // the tests of the paths that start threads.
  static void fail_start_after(int n);

 private:
  static void fail_start_for_tests();
  void stop_and_join() noexcept;

  std::function<void()> stop_;
  std::vector<std::thread> threads_;
};

// Runs task(n) for n = 0 .. count - 1 on up to threads threads (the calling thread among them),
// each n once, in ascending order of start. A task that returns false, or throws, ends the run
// after the tasks under way; the first failure is passed on once every thread has stopped.
void run_tasks(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& task);

}  // namespace conirank
