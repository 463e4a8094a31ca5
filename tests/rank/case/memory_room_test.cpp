#include "rank/case/memory_room.hpp"

#include <gtest/gtest.h>

#include "rank/kernels/pivot_footprint.hpp"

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

}  // namespace
}  // namespace conirank
