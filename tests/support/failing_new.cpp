// The global operator new and delete, replaced so that allocations fail when a test says so
// (see failing_new.hpp). Every form is replaced, aligned and nothrow ones too, so that none is
// left to the library (or to a sanitizer's own allocator, which would see these frees as
// mismatched).
#include "support/failing_new.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Shared by all threads. It counts down to 0 and stays there, because a value below 0 would read
// as no limit.
std::atomic<long> g_allocations_left{-1};  // negative: no limit
std::atomic<bool> g_others_fail{false};
// Exempts its thread from g_others_fail only; the countdown still applies to it.
thread_local bool t_spared = false;
std::atomic<std::uint64_t> g_refused{0};

// Decides the fate of one allocation and charges it to the allowance. A refusal through
// g_others_fail skips the loop, so it uses up none of the allowance.
bool refused() {
  bool refuse = g_others_fail.load(std::memory_order_relaxed) && !t_spared;
  long left = g_allocations_left.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so the tests for 0 and for a lifted limit run again before the
  // next try. With an allowance of 2, two calls take it to 1 and 0, and the third is refused
  // however the threads interleave.
  while (!refuse && left >= 0) {
    if (left == 0) {
      refuse = true;
    } else if (g_allocations_left.compare_exchange_weak(left, left - 1,
                                                        std::memory_order_relaxed)) {
      break;
    }
  }
  if (refuse) g_refused.fetch_add(1, std::memory_order_relaxed);
  return refuse;
}

void* allocate(std::size_t n) {
  if (refused()) throw std::bad_alloc();
  // malloc may answer a size of 0 with null, which would look like a failure here, while operator
  // new must return a non-null pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  if (refused()) throw std::bad_alloc();
  void* p = nullptr;
  // posix_memalign rejects alignments smaller than a pointer, so with 8-byte pointers a request
  // for 4 is raised to 8.
  const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (posix_memalign(&p, a, n == 0 ? 1 : n) == 0) return p;
  throw std::bad_alloc();
}

// Gives the nothrow forms the same counting and refusals as the throwing ones, with null in place
// of bad_alloc.
template <class Fn>
void* or_null(const Fn& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace conirank::testing {

// Replaces whatever was left of an earlier limit; 0 refuses from the very next allocation on.
void limit_allocations(long allowed) { g_allocations_left.store(allowed); }

// Reads the rest and lifts the limit in one step, so no allocation can change the count in
// between. Returns -1 when no limit was set.
long end_allocation_limit() { return g_allocations_left.exchange(-1); }

OtherThreadsCannotAllocate::OtherThreadsCannotAllocate() {
  // Spare this thread before the flag goes up. The exemption is thread-local, so the object must
  // be destroyed on the thread that made it.
  t_spared = true;
  g_others_fail.store(true);
}

OtherThreadsCannotAllocate::~OtherThreadsCannotAllocate() {
  g_others_fail.store(false);
  t_spared = false;
}

std::uint64_t refused_allocations() { return g_refused.load(); }

}  // namespace conirank::testing

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return allocate(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return or_null([n] { return allocate(n); });
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return allocate_aligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return or_null([n, a] { return allocate_aligned(n, a); });
}
// Memory from malloc and from posix_memalign is both released with free, so the delete forms need
// neither size nor alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
