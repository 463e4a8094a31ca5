/*
 * Finds the tightest known limit on this process's memory and turns it into a number of pivot
 * entries. Throughout, 0 bytes means unknown, so a source that can't be read drops out of the
 * minimum and an unknown total yields no note. The note is built only when the requested guard
 * exceeds the entries that fit.
 */
#include "rank/memory_room.hpp"

#include <cstdio>
#include <fstream>
#include <string>

#if __has_include(<sys/resource.h>) && __has_include(<unistd.h>)
#include <sys/resource.h>
#include <unistd.h>
#define CONIRANK_POSIX 1
#endif

namespace conirank {

namespace {

// The number in the first word of a file, or 0 when the file is missing or says "max".
std::uint64_t number_in(const char* path) {
  std::ifstream in(path);
  std::string word;
  // At most 19 digits keeps the value below 10^19 and so below 2^64, which means stoull can't
  // throw out of range.
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
      word.size() > 19) {
    return 0;
  }
  return std::stoull(word);
}

void take_smaller(std::uint64_t& least, std::uint64_t bytes) {
  // A least of 0 is still unset, so the first known limit replaces it.
  if (bytes != 0 && (least == 0 || bytes < least)) least = bytes;
}

}  // namespace

std::uint64_t memory_process_may_use() {
  std::uint64_t least = 0;
  take_smaller(least, number_in("/sys/fs/cgroup/memory.max"));
  // Version 1 says "no limit" by a number near 2^63.
  const std::uint64_t v1 = number_in("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  // A number near 2^63 has 19 digits and passes number_in, so the cut at 2^62 drops it here.
  if (v1 < (std::uint64_t{1} << 62)) take_smaller(least, v1);
#ifdef CONIRANK_POSIX
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    take_smaller(least, static_cast<std::uint64_t>(as.rlim_cur));
  }
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    take_smaller(least, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page));
  }
#endif
  return least;
}

std::uint64_t pivot_entries_that_fit(std::uint64_t may_use) {
  // The cast drops the fraction, so the result rounds down: 1000 bytes / 0.65 = 1538.46 gives 1538
  // entries.
  return static_cast<std::uint64_t>(static_cast<double>(may_use) / kResidentBytesPerPivotEntry);
}

std::string pivot_guard_note(std::uint64_t max_pivot_nonzeros, std::uint64_t may_use) {
  if (may_use == 0) return {};
  const std::uint64_t fit = pivot_entries_that_fit(may_use);
  if (max_pivot_nonzeros <= fit) return {};
  char per_entry[32];
  std::snprintf(per_entry, sizeof per_entry, "%.2f", kResidentBytesPerPivotEntry);
  return "NOTE --max-pivot-nonzeros " + std::to_string(max_pivot_nonzeros) +
         " allows more pivot entries than the memory this process may use (" +
         std::to_string(may_use) + " bytes) holds at about " + per_entry +
         " bytes per entry; --max-pivot-nonzeros " + std::to_string(fit) + " would fit\n";
}

}  // namespace conirank
