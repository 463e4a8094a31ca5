/*
 * Finds how many bytes the process may use and how many it holds, from system calls and from the
 * text files the kernel exposes. Zero means "no bound known" throughout, so each step that
 * combines bounds skips zeros instead of taking them as the minimum. Failures to open or parse a
 * file end in that same zero and are not reported. Nothing is cached, so a later call sees limits
 * that have changed since.
 */
#include "rank/case/usable_memory.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace conirank {

namespace {

// A version 1 hierarchy writes "no limit" as a large page-rounded value: anything from 2^62
// on is taken as none.
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 62;

std::uint64_t read_limit_file(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  // At most 19 digits are accepted because 9999999999999999999 still fits in 64 bits, so stoull
  // below cannot throw.
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
      word.size() > 19) {
    return 0;  // "max", unreadable or not a number: no limit here
  }
  const std::uint64_t value = std::stoull(word);
  return value >= kNoLimitFrom ? 0 : value;
}

// The least nonzero limit of path and every folder above it up to root.
std::uint64_t least_up_the_tree(const std::string& root, std::string path,
                                const std::string& file) {
  std::uint64_t least = 0;
  while (true) {
    const std::uint64_t here = read_limit_file(root + path + "/" + file);
    if (here != 0 && (least == 0 || here < least)) least = here;
    // The test follows the read so that the root's own file is read too: "/a/b" gives "/a/b",
    // "/a", then the empty path, which ends the loop.
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return least;
}

std::uint64_t least_of(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

}  // namespace

std::uint64_t cgroup_memory_limit(const std::string& cgroup_file, const std::string& cgroup_root) {
  std::ifstream in(cgroup_file);
  std::string line;
  std::uint64_t least = 0;
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy has ID 0 and no controllers.
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      // Both places are tried because the unified hierarchy may be mounted at the root or beside
      // version 1 hierarchies; a missing file gives 0 and leaves least unchanged.
      least = least_of(least, least_up_the_tree(cgroup_root, path, "memory.max"));
      least = least_of(least, least_up_the_tree(cgroup_root + "/unified", path, "memory.max"));
    } else {
      std::stringstream list(controllers);
      std::string name;
      // Version 1 controllers can share a hierarchy, as in "cpu,memory", so the list is split and
      // whole names are compared.
      while (std::getline(list, name, ',')) {
        if (name == "memory") {
          least = least_of(
              least, least_up_the_tree(cgroup_root + "/memory", path, "memory.limit_in_bytes"));
        }
      }
    }
  }
  return least;
}

UsableMemory usable_memory() {
  UsableMemory usable;
  const auto take = [&usable](std::uint64_t bytes, const char* bound) {
    // The strict comparison keeps the earlier bound's name on a tie. With 16 GiB physical and a 4
    // GiB cgroup limit, the result is 4 GiB and kBoundCgroup.
    if (bytes != 0 && (usable.bytes == 0 || bytes < usable.bytes)) usable = {bytes, bound};
  };
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    take(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size), kBoundPhysical);
  }
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    take(static_cast<std::uint64_t>(as.rlim_cur), kBoundAddressSpace);
  }
  take(cgroup_memory_limit(), kBoundCgroup);
  return usable;
}

std::uint64_t memory_in_use(bool address_space, const std::string& status_file) {
  std::ifstream in(status_file);
  const std::string key = address_space ? "VmSize:" : "VmRSS:";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::uint64_t kib = 0;
    std::string unit;
    // The kernel's kB is 1024 bytes: "VmRSS: 2048 kB" gives 2097152.
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
    return 0;
  }
  return 0;
}

std::uint64_t thread_stack_bytes() {
  std::uint64_t bytes = std::uint64_t{8} << 20;
  pthread_attr_t attr;
  // attr may be read and destroyed only once this call has filled it; otherwise the 8 MiB stands.
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) bytes = size;
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

}  // namespace conirank
