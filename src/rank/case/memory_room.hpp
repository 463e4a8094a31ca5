// The note that a pivot memory guard allows more pivot entries than the memory this process may
// use holds beside what the walk holds besides its pivots (see usable_memory.hpp and
// pivot_footprint.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace conirank {

// What a walk holds beside its stored pivots, part by part, in bytes of the bound they count
// against: resident bytes for a cgroup limit or the physical memory, address space for an
// address-space limit.
struct WalkRoom {
  std::uint64_t built = 0;     // what the process holds once the case is built: the program, the
                               // factor tables and their sorted copies, the row numbering
  std::uint64_t store = 0;     // the pivot store's room per row: the pivot of each row, the spans
  std::uint64_t scratch = 0;   // the walk threads' accumulators and column and pivot scratch
  std::uint64_t reserved = 0;  // address space alone: the new threads' stacks and heaps and the
                               // unfilled end of each pivot arena, none of it resident
};

// The sum of the parts.
std::uint64_t walk_room_bytes(const WalkRoom& room);

// What the walk of a built case of rows rows on threads threads (as the walk takes them: 1 is
// the walk on one thread with its fold thread) holds beside its pivots, with built bytes in use
// now. For an address-space bound (address_space) the reservations count: stack_bytes per new
// thread, a heap of the allocator per new thread that allocates beyond the build's threads - 1
// (an ended thread's heap is taken by the next), and a pivot arena per thread that stores
// pivots.
WalkRoom walk_room(std::uint64_t built, std::uint64_t rows, unsigned threads, bool address_space,
                   std::uint64_t stack_bytes);

// The guard value whose pivot entries fit, at kPivotStoreBytesPerEntry, into what may_use bytes
// leave beside room bytes (0 when room takes them all).
std::uint64_t pivot_entries_that_fit(std::uint64_t may_use, std::uint64_t room = 0);

// When max_pivot_nonzeros allows more entries than fit into may_use bytes (and may_use is
// known), the NOTE line saying so before anything is built, with nothing else counted; else the
// empty text.
std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use);

// When max_pivot_nonzeros allows more entries than fit into may_use bytes beside room bytes (and
// may_use is known), the NOTE line naming the guard value that would fit, or saying that none
// is sure to; else the empty text.
std::string pivot_guard_room_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use,
                                  std::uint64_t room);

// The note of pivot_guard_room_note for a case built with rows rows, about to be walked on threads
// threads (resolved: at least 1), against the memory this process may use and what it holds now.
std::string built_case_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t rows,
                                  unsigned threads);

}  // namespace conirank
