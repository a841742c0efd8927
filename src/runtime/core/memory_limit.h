// The memory available to this process: physical memory, bounded by the limit of the memory
// cgroup the process runs in (cgroup v2 memory.max, or v1 memory.limit_in_bytes). It gives
// the default of OPTIONS MEMLIMIT=, half of that memory.
#pragma once

#include <cstdint>
#include <string>

namespace kav::runtime {

// Bounds of OPTIONS MEMLIMIT= in megabytes.
inline constexpr int kMinMemLimitMb = 1;
inline constexpr int kMaxMemLimitMb = 1048576;

// The memory cgroup limit of this process in bytes, or -1 when there is none. `procRoot`
// holds self/cgroup (normally "/proc"); `cgroupRoot` is where the hierarchies are mounted
// (normally "/sys/fs/cgroup"). A line "0::/path" of self/cgroup gives the v2 file
// cgroupRoot/path/memory.max ("max" or a number); a line "N:a,memory,b:/path" gives the v1
// file cgroupRoot/memory/path/memory.limit_in_bytes, where a value of 2^62 or more means none.
// Both are read when both lines are there (hybrid hosts) and the smaller limit wins; a file
// that is missing or does not hold a number means no limit from it.
std::int64_t CgroupMemoryLimit(const std::string& procRoot, const std::string& cgroupRoot);

// Physical memory in bytes (sysconf), or -1 when unknown.
std::int64_t PhysicalMemory();

// The default of OPTIONS MEMLIMIT= in megabytes for memories `physical` and `cgroupLimit`
// (bytes, -1 for unknown or none): half the smaller, between kMinMemLimitMb and kMaxMemLimitMb.
int MemLimitMbFor(std::int64_t physical, std::int64_t cgroupLimit);

// MemLimitMbFor on this process (/proc and /sys/fs/cgroup).
int DefaultMemLimitMb();

}  // namespace kav::runtime
