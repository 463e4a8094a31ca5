#include "rank/case/memory_room.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rank/kernels/pivot_footprint.hpp"
#include "rank/kernels/window_kernels.hpp"
#include "rank/walks/parallel_walk.hpp"

namespace conirank {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MemoryRoom, GuardNoteOnlyWhenTheGuardAllowsMoreThanFits) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const std::uint64_t fit = pivot_entries_that_fit(24 * gib);
  EXPECT_EQ(fit, static_cast<std::uint64_t>(24.0 * gib / kPivotStoreBytesPerEntry));
  // Unknown memory, a guard below and at the fit: no note.
  EXPECT_EQ(pivot_guard_note(std::uint64_t{1} << 62, 0), "");
  EXPECT_EQ(pivot_guard_note(250000000, 24 * gib), "");
  EXPECT_EQ(pivot_guard_note(fit, 24 * gib), "");
  // One entry more: the note says so, before the tables and the walk are counted.
  const std::string note = pivot_guard_note(fit + 1, 24 * gib);
  EXPECT_EQ(note, "NOTE --max-pivot-nonzeros " + std::to_string(fit + 1) +
                      " allows more pivot entries than the memory this process may use (" +
                      std::to_string(24 * gib) +
                      " bytes) holds at about 0.80 bytes per entry, even without the case's "
                      "tables and the walk's room (counted once the case is built)\n");
}

// The room of the tables and the walk comes off the memory before the pivots get theirs; room
// that takes all of it leaves no guard sure to fit.
TEST(MemoryRoom, TheWalksRoomComesOffTheMemoryFirst) {
  const std::uint64_t may_use = 600000000, room = 200000000;
  const std::uint64_t fit = pivot_entries_that_fit(may_use, room);
  EXPECT_EQ(fit, 500000000u);  // 400 MB at 0.8 bytes an entry
  EXPECT_EQ(pivot_guard_room_note(fit, may_use, room), "");
  EXPECT_EQ(pivot_guard_room_note(fit + 1, may_use, room),
            "NOTE --max-pivot-nonzeros 500000001 allows more pivot entries than the memory this "
            "process may use (600000000 bytes) holds beside the case's tables and the walk's "
            "room (200000000 bytes) at about 0.80 bytes per entry; --max-pivot-nonzeros "
            "500000000 would fit\n");
  EXPECT_EQ(pivot_entries_that_fit(may_use, may_use), 0u);
  EXPECT_EQ(pivot_entries_that_fit(may_use, may_use + 1), 0u);
  EXPECT_EQ(pivot_guard_room_note(1, may_use, may_use),
            "NOTE --max-pivot-nonzeros 1 allows more pivot entries than the memory this process "
            "may use (600000000 bytes) holds beside the case's tables and the walk's room "
            "(600000000 bytes): no guard is sure to fit; run the case where more memory is free, "
            "on fewer --threads, or across machines with conirank-mpi\n");
  EXPECT_EQ(pivot_guard_room_note(0, may_use, may_use), "");
  EXPECT_EQ(pivot_guard_room_note(1, 0, may_use), "");  // unknown memory
}

// The parts of the walk's room: the store's per row, the scratch of each reducing thread, and
// against an address-space bound the stacks of the new threads, the heaps of those that
// allocate beyond the build's, and a pivot arena per thread that stores pivots.
TEST(MemoryRoom, PartsOfTheWalksRoom) {
  const std::uint64_t rows = 1000000, built = 100 * kMiB, stack = 8 * kMiB;
  const WalkRoom one = walk_room(built, rows, 1, false, stack);
  EXPECT_EQ(one.built, built);
  EXPECT_EQ(one.store, 36 * rows);
  EXPECT_EQ(one.scratch, 16 * rows + 12 * kMiB);
  EXPECT_EQ(one.reserved, 0u);
  EXPECT_EQ(walk_room_bytes(one), built + 52 * rows + 12 * kMiB);
  // The one-thread walk's fold thread: a stack; this thread's arena.
  EXPECT_EQ(walk_room(built, rows, 1, true, stack).reserved, stack + 64 * kMiB);
  // Four workers (three new, their heaps left by the build's three helpers) and two folds.
  const WalkRoom four = walk_room(built, rows, 4, true, stack);
  EXPECT_EQ(four.scratch, 4 * 12 * rows + parallel_slot_room(4, 0));
  EXPECT_EQ(four.reserved, 5 * stack + 4 * 64 * kMiB);
  EXPECT_EQ(walk_room(built, rows, 4, false, stack).reserved, 0u);
  EXPECT_EQ(walk_room_bytes(four),
            built + 36 * rows + 48 * rows + parallel_slot_room(4, 0) + 5 * stack + 256 * kMiB);
}

TEST(MemoryRoom, TheRoomTheWalkHoldsBesidesThePivotsLeavesThemLess) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // The column slots of a walk on 13 threads: 272 slots, each keeping the room of a column of
  // 4096 entries (its entry lists and its parked windows), or that of a larger column in it.
  const std::uint64_t kept = parallel_slot_room(13, 0);
  EXPECT_EQ(kept, 272 * (8 * 4096 + window_pack_room(4096) + kSpanSlack));
  EXPECT_EQ(parallel_slot_room(13, 4096), kept);
  EXPECT_EQ(parallel_slot_room(13, 100000), 272 * (8 * 100000 + window_pack_room(100000) + 8));
  // The walk on several threads counts them in its room.
  const std::uint64_t rows = 1000;
  EXPECT_EQ(walk_room(0, rows, 13, false, 0).scratch, 13 * 12 * rows + kept);
  EXPECT_LT(pivot_entries_that_fit(24 * gib, walk_room_bytes(walk_room(0, rows, 13, false, 0))),
            pivot_entries_that_fit(24 * gib, 13 * 12 * rows + 36 * rows));
}

}  // namespace
}  // namespace conirank
