// Physical memory and the memory cgroup limit, read from /proc and the cgroup file system.
#include "runtime/core/memory_limit.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

namespace kav::runtime {

namespace {

// v1 writes "no limit" as the largest page-aligned 63-bit number; anything from 2^62 on is
// taken as none.
constexpr std::int64_t kV1Unlimited = std::int64_t{1} << 62;

// The first line of `path` with blanks around it removed; empty when unreadable.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const auto b = line.find_first_not_of(" \t\r");
  const auto e = line.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
}

// A limit file's value in bytes: -1 for "max", a missing file or anything not a number.
std::int64_t LimitValue(const std::string& path) {
  const std::string s = FirstLine(path);
  std::int64_t v = -1;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return -1;
  return v;
}

bool ListsMemory(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::int64_t CgroupMemoryLimit(const std::string& procRoot, const std::string& cgroupRoot) {
  std::ifstream in(procRoot + "/self/cgroup");
  if (!in) return -1;
  std::int64_t limit = -1;
  auto take = [&](std::int64_t v) {
    if (v >= 0 && (limit < 0 || v < limit)) limit = v;
  };
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, c1);
    const std::string_view controllers = std::string_view(line).substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    if (path.empty() || path.front() != '/') continue;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") path.clear();
    if (id == "0" && controllers.empty()) {
      take(LimitValue(cgroupRoot + path + "/memory.max"));
    } else if (ListsMemory(controllers)) {
      const std::int64_t v = LimitValue(cgroupRoot + "/memory" + path + "/memory.limit_in_bytes");
      if (v < kV1Unlimited) take(v);
    }
  }
  return limit;
}

std::int64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return -1;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize);
}

int MemLimitMbFor(std::int64_t physical, std::int64_t cgroupLimit) {
  std::int64_t bytes = physical;
  if (cgroupLimit >= 0 && (bytes < 0 || cgroupLimit < bytes)) bytes = cgroupLimit;
  if (bytes < 0) return kMaxMemLimitMb;  // nothing known: no bound of ours
  const std::int64_t mb = (bytes / 2) >> 20;
  return static_cast<int>(std::clamp<std::int64_t>(mb, kMinMemLimitMb, kMaxMemLimitMb));
}

int DefaultMemLimitMb() { return MemLimitMbFor(PhysicalMemory(), CgroupMemoryLimit("/proc", "/sys/fs/cgroup")); }

}  // namespace kav::runtime
