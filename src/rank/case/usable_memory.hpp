// The memory this process may use: the least of its cgroup's memory limit, its address-space
// limit (RLIMIT_AS) and the machine's physical memory.
#pragma once

#include <cstdint>
#include <string>

namespace conirank {

struct UsableMemory {
  std::uint64_t bytes = 0;  // 0 when none of the three bounds could be read
  const char* bound = "";   // which bound gives bytes, in words fit for a message
};

inline constexpr const char* kBoundCgroup = "cgroup memory limit";
inline constexpr const char* kBoundAddressSpace = "address-space limit";
inline constexpr const char* kBoundPhysical = "physical memory";

// The least memory limit of the cgroup that /proc/self/cgroup (cgroup_file) names and of its
// parents, read under cgroup_root (/sys/fs/cgroup): memory.max in a unified hierarchy,
// memory.limit_in_bytes in a version 1 memory hierarchy. 0 when there is none ("max", a value
// no machine has, or no readable file).
std::uint64_t cgroup_memory_limit(const std::string& cgroup_file = "/proc/self/cgroup",
                                  const std::string& cgroup_root = "/sys/fs/cgroup");

// The least of the three bounds for this process, and which one it is.
UsableMemory usable_memory();

// What this process holds now: its address space (address_space) or its resident set, from
// status_file (/proc/self/status: VmSize or VmRSS); 0 when it cannot be read.
std::uint64_t memory_in_use(bool address_space,
                            const std::string& status_file = "/proc/self/status");

// The stack a new thread of this process gets (the threads' default attributes; 8 MiB when
// they cannot be read).
std::uint64_t thread_stack_bytes();

}  // namespace conirank
