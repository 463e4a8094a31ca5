// The note that a pivot memory guard allows more pivot entries than the memory this process may
// use holds (see usable_memory.hpp and pivot_footprint.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace conirank {

// The guard value whose pivot entries fit into may_use bytes at kPivotStoreBytesPerEntry.
std::uint64_t pivot_entries_that_fit(std::uint64_t may_use);

// When max_pivot_nonzeros allows more entries than fit into may_use bytes less held_besides (the
// room the walk holds besides the pivots; may_use known), the NOTE line naming the guard value
// that would fit; else the empty text.
std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use,
                             std::uint64_t held_besides = 0);

}  // namespace conirank
