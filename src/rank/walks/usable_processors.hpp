// The processors this process may run on, which the walks size their threads by.
#pragma once

namespace conirank {

// The processors this process may run on: its CPU affinity where the system tells it, else the
// hardware's count (at least 1).
unsigned usable_processors();

}  // namespace conirank
