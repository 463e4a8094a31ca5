// What a stored pivot entry costs in memory, for sizing the pivot memory guard.
#pragma once

namespace conirank {

// Resident bytes per entry of the stored pivots, with the rest of a run counted in: --case 20
// 11 at the default guard peaks at 339 MiB of RSS for its 250 M stored entries (one thread).
inline constexpr double kPivotStoreBytesPerEntry = 1.4;

}  // namespace conirank
