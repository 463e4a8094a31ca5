// What a stored pivot entry costs in memory, for sizing the pivot memory guard.
#pragma once

namespace conirank {

// Resident bytes per entry of the stored pivots on large cases, with the rest of a run counted
// in: --case 24 13 on the default threads peaks at 1.07 GiB of RSS for its 1.48 G stored entries
// (the store alone takes 0.55 to 0.67 bytes an entry; smaller cases spend more on their tables).
inline constexpr double kPivotStoreBytesPerEntry = 0.8;

}  // namespace conirank
