#include "rank/case/memory_room.hpp"

#include <cstdio>

#include "rank/case/usable_memory.hpp"
#include "rank/kernels/pivot_footprint.hpp"
#include "rank/walks/parallel_walk.hpp"

namespace conirank {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The room the allocator reserves for the heap of a thread (glibc: 64 MiB on 64-bit systems).
constexpr std::uint64_t kThreadHeapBytes = 64 * kMiB;
// A pivot arena (dense_store.cpp): its unfilled end is address space, its filled part pivots.
constexpr std::uint64_t kPivotArenaBytes = 64 * kMiB;
// The walk on one thread: the accumulators of a batch (at most 8 MiB) and the fold ring (4 MiB).
constexpr std::uint64_t kBatchAndRingBytes = 12 * kMiB;

}  // namespace

std::uint64_t walk_room_bytes(const WalkRoom& room) {
  return room.built + room.store + room.scratch + room.reserved;
}

WalkRoom walk_room(std::uint64_t built, std::uint64_t rows, unsigned threads, bool address_space,
                   std::uint64_t stack_bytes) {
  WalkRoom room;
  room.built = built;
  // pivot_of (4 bytes) and a PivotSpan (32 bytes) reserved for every row.
  room.store = 36 * rows;
  // Per reducing thread: an accumulator (a byte per row), the marks of the assembly (a bit per
  // row) and at most a column's and a pivot's entries (5 bytes each per row).
  const std::uint64_t per_worker = 12 * rows;
  // New threads (each with a stack), those of them that allocate (each with a heap of the
  // allocator; the fold threads allocate nothing), and the threads that store pivots.
  std::uint64_t new_threads, allocating, storing;
  if (threads <= 1) {
    // This thread reduces and stores; a fold thread reads the ring; without it the walk keeps
    // each column's words (4 bytes per row).
    room.scratch = per_worker + 4 * rows + kBatchAndRingBytes;
    new_threads = 1;
    allocating = 0;
    storing = 1;
  } else {
    const std::uint64_t workers = threads;
    // Besides, the column slots keep the room of the columns they held, up to a bound each.
    room.scratch = workers * per_worker + parallel_slot_room(workers, 0);
    new_threads = workers - 1 + 2;  // this thread is worker 0; two fold threads
    allocating = workers - 1;
    storing = workers;
  }
  if (address_space) {
    // The build's threads - 1 helpers have left their heaps to the threads that come after.
    const std::uint64_t build_heaps = threads > 1 ? threads - 1 : 0;
    const std::uint64_t new_heaps = allocating > build_heaps ? allocating - build_heaps : 0;
    room.reserved =
        new_threads * stack_bytes + new_heaps * kThreadHeapBytes + storing * kPivotArenaBytes;
  }
  return room;
}

std::uint64_t pivot_entries_that_fit(std::uint64_t may_use, std::uint64_t room) {
  if (room >= may_use) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(may_use - room) / kPivotStoreBytesPerEntry);
}

namespace {

// "NOTE --max-pivot-nonzeros N allows more pivot entries than the memory this process may use (B
// bytes) holds"
std::string guard_note_start(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use) {
  return "NOTE --max-pivot-nonzeros " + std::to_string(max_pivot_nonzeros) +
         " allows more pivot entries than the memory this process may use (" +
         std::to_string(may_use) + " bytes) holds";
}

std::string per_entry_text() {
  char per_entry[32];
  std::snprintf(per_entry, sizeof per_entry, "%.2f", kPivotStoreBytesPerEntry);
  return per_entry;
}

}  // namespace

std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use) {
  if (may_use == 0 || max_pivot_nonzeros <= pivot_entries_that_fit(may_use)) return {};
  return guard_note_start(max_pivot_nonzeros, may_use) + " at about " + per_entry_text() +
         " bytes per entry, even without the case's tables and the walk's room (counted once "
         "the case is built)\n";
}

std::string pivot_guard_room_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use,
                                  std::uint64_t room) {
  if (may_use == 0) return {};
  const std::uint64_t fit = pivot_entries_that_fit(may_use, room);
  if (max_pivot_nonzeros <= fit) return {};
  const std::string note = guard_note_start(max_pivot_nonzeros, may_use) +
                           " beside the case's tables and the walk's room (" +
                           std::to_string(room) + " bytes)";
  if (fit == 0) {
    return note +
           ": no guard is sure to fit; run the case where more memory is free, on fewer "
           "--threads, or across machines with conirank-mpi\n";
  }
  return note + " at about " + per_entry_text() + " bytes per entry; --max-pivot-nonzeros " +
         std::to_string(fit) + " would fit\n";
}

std::string built_case_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t rows,
                                  unsigned threads) {
  const UsableMemory memory = usable_memory();
  if (memory.bytes == 0) return {};
  const bool address_space = memory.bound == kBoundAddressSpace;
  const WalkRoom room =
      walk_room(memory_in_use(address_space), rows, threads, address_space, thread_stack_bytes());
  return pivot_guard_room_note(max_pivot_nonzeros, memory.bytes, walk_room_bytes(room));
}

}  // namespace conirank
