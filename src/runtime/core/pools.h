// Memory pools of the host: every allocation belongs to a pool and is released when the pool
// is deleted. Allocations are always zero-filled (the procedure relies on that for the
// attributes kAllocZeroed and kAllocZeroedRecord of host/pool_attributes.h; zeroing every
// block keeps runs reproducible).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "host/host.h"

namespace kav::runtime {

class PoolSet {
 public:
  ~PoolSet();
  host::Pool* Create();
  void Delete(host::Pool* pool);
  void* Alloc(host::Pool* pool, std::size_t bytes);  // null when out of memory or over the limit
  void Free(host::Pool* pool, void* p);
  std::int64_t TotalBytes() const { return total_; }
  std::int64_t Limit() const { return limit_; }
  // Caps the memory all pools may hold (the out-of-memory path is tested with a small cap).
  void SetLimit(std::int64_t bytes) { limit_ = bytes; }
  int LivePools() const { return static_cast<int>(pools_.size()); }

 private:
  struct PoolData {
    std::unordered_map<void*, std::size_t> blocks;
  };
  std::unordered_map<host::Pool*, PoolData*> pools_;
  std::int64_t total_ = 0;
  std::int64_t limit_ = INT64_MAX;
};

}  // namespace kav::runtime
