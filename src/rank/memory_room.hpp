// The memory this process may use, and the note that a pivot memory guard allows more pivot
// entries than that memory holds.
#pragma once

#include <cstdint>
#include <string>

namespace conirank {

// Whole-process resident bytes per stored pivot entry of the dense walk on large cases (the
// pivot store, measured with the tables, the row numbering and the threads' accumulators).
inline constexpr double kResidentBytesPerPivotEntry = 0.65;

// The fewest bytes among the limits on this process's memory: its cgroup's memory limit (v2 or
// v1), its address-space limit (RLIMIT_AS) and the physical memory; 0 when none can be read.
std::uint64_t memory_process_may_use();

// The guard value whose pivot entries fit into may_use bytes at kResidentBytesPerPivotEntry.
std::uint64_t pivot_entries_that_fit(std::uint64_t may_use);

// When max_pivot_nonzeros allows more entries than fit into may_use bytes (and may_use is
// known), the NOTE line naming the guard value that would fit; else the empty text.
std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use);

}  // namespace conirank
