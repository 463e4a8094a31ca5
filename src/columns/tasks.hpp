// Independent pieces of work run side by side: the parts of a case's build (factor products,
// sorted factors, the row numbering's term lists), each written to a place of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace conirank {

// Runs task(n) for n = 0 .. count - 1 on up to threads threads (the calling thread among them;
// fewer when no more start), each n once, in ascending order of start. A task that returns
// false, or throws, ends the run after the tasks under way; the first failure is passed on
// once every thread has stopped.
void run_tasks(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& task);

}  // namespace conirank
