#include "rank/case/memory_room.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rank/kernels/pivot_footprint.hpp"
#include "rank/kernels/window_kernels.hpp"
#include "rank/walks/parallel_walk.hpp"

namespace conirank {
namespace {

TEST(MemoryRoom, GuardNoteOnlyWhenTheGuardAllowsMoreThanFits) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const std::uint64_t fit = pivot_entries_that_fit(24 * gib);
  EXPECT_EQ(fit, static_cast<std::uint64_t>(24.0 * gib / kPivotStoreBytesPerEntry));
  // Unknown memory, a guard below and at the fit: no note.
  EXPECT_EQ(pivot_guard_note(std::uint64_t{1} << 62, 0), "");
  EXPECT_EQ(pivot_guard_note(250000000, 24 * gib), "");
  EXPECT_EQ(pivot_guard_note(fit, 24 * gib), "");
  // One entry more: the note names the guard value that fits.
  const std::string note = pivot_guard_note(fit + 1, 24 * gib);
  EXPECT_EQ(note, "NOTE --max-pivot-nonzeros " + std::to_string(fit + 1) +
                      " allows more pivot entries than the memory this process may use (" +
                      std::to_string(24 * gib) +
                      " bytes) holds at about 0.80 bytes per entry; --max-pivot-nonzeros " +
                      std::to_string(fit) + " would fit\n");
}

TEST(MemoryRoom, TheRoomTheWalkHoldsBesidesThePivotsLeavesThemLess) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // The column slots of a walk on 13 threads: 272 slots, each keeping the room of a column of
  // 4096 entries (its entry lists and its parked windows), or that of a larger column in it.
  const std::uint64_t kept = parallel_slot_room(13, 0);
  EXPECT_EQ(kept, 272 * (8 * 4096 + window_pack_room(4096) + kSpanSlack));
  EXPECT_EQ(parallel_slot_room(13, 4096), kept);
  EXPECT_EQ(parallel_slot_room(13, 100000), 272 * (8 * 100000 + window_pack_room(100000) + 8));
  const std::uint64_t fit = pivot_entries_that_fit(24 * gib - kept);
  EXPECT_EQ(pivot_guard_note(fit, 24 * gib, kept), "");
  EXPECT_NE(pivot_guard_note(fit + 1, 24 * gib, kept)
                .find("--max-pivot-nonzeros " + std::to_string(fit) + " would fit"),
            std::string::npos);
  // Room beyond the memory: no pivot entry fits.
  EXPECT_NE(pivot_guard_note(1, gib, 2 * gib).find("--max-pivot-nonzeros 0 would fit"),
            std::string::npos);
}

}  // namespace
}  // namespace conirank
