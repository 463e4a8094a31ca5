#include "rank/case/memory_room.hpp"

#include <cstdio>

#include "rank/kernels/pivot_footprint.hpp"

namespace conirank {

std::uint64_t pivot_entries_that_fit(std::uint64_t may_use) {
  return static_cast<std::uint64_t>(static_cast<double>(may_use) / kPivotStoreBytesPerEntry);
}

std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use,
                             std::uint64_t held_besides) {
  if (may_use == 0) return {};
  const std::uint64_t fit =
      pivot_entries_that_fit(may_use > held_besides ? may_use - held_besides : 0);
  if (max_pivot_nonzeros <= fit) return {};
  char per_entry[32];
  std::snprintf(per_entry, sizeof per_entry, "%.2f", kPivotStoreBytesPerEntry);
  return "NOTE --max-pivot-nonzeros " + std::to_string(max_pivot_nonzeros) +
         " allows more pivot entries than the memory this process may use (" +
         std::to_string(may_use) + " bytes) holds at about " + per_entry +
         " bytes per entry; --max-pivot-nonzeros " + std::to_string(fit) + " would fit\n";
}

}  // namespace conirank
