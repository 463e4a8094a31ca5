// Allocations that fail on purpose, for the test programs built with failing_new.cpp (which
// replaces the global operator new and delete: link it into one program at the most, and only
// into a program whose every test may run with it).
#pragma once

#include <cstdint>

namespace conirank::testing {

// From now on allowed allocations succeed and every later one fails, on every thread, until
// end_allocation_limit(), which returns what was left of the allowance (0 once allocations
// fail). Without a limit (the start) every allocation succeeds.
void limit_allocations(long allowed);
long end_allocation_limit();

// While alive, every allocation on a thread other than the one that made it fails.
class OtherThreadsCannotAllocate {
 public:
  OtherThreadsCannotAllocate();
  ~OtherThreadsCannotAllocate();
  OtherThreadsCannotAllocate(const OtherThreadsCannotAllocate&) = delete;
  OtherThreadsCannotAllocate& operator=(const OtherThreadsCannotAllocate&) = delete;
};

// The allocations refused so far, for either reason.
std::uint64_t refused_allocations();

}  // namespace conirank::testing
