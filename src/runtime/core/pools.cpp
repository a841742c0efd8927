// Pool bookkeeping: one malloc per block, indexed by pool so that deleting a pool frees all.
#include "runtime/core/pools.h"

#include <cstdlib>

namespace kav::runtime {

// Delete erases each entry, so the loop ends after every pool is freed.
PoolSet::~PoolSet() {
  while (!pools_.empty()) Delete(pools_.begin()->first);
}

// The handle is the PoolData address itself, used only as a map key.
host::Pool* PoolSet::Create() {
  auto* data = new PoolData;
  auto* handle = reinterpret_cast<host::Pool*>(data);
  pools_[handle] = data;
  return handle;
}

void PoolSet::Delete(host::Pool* pool) {
  auto it = pools_.find(pool);
  if (it == pools_.end()) return;
  for (auto& [p, n] : it->second->blocks) {
    std::free(p);
    total_ -= static_cast<std::int64_t>(n);
  }
  delete it->second;
  pools_.erase(it);
}

void* PoolSet::Alloc(host::Pool* pool, std::size_t bytes) {
  auto it = pools_.find(pool);
  if (it == pools_.end()) return nullptr;
  // Checked before allocating: with limit 100 and 90 bytes held, a 20-byte request returns null.
  if (static_cast<std::int64_t>(bytes) > limit_ - total_) return nullptr;
  // A zero-byte request gets one byte for a distinct pointer but counts as zero.
  void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (p == nullptr) return nullptr;
  it->second->blocks.emplace(p, bytes);
  total_ += static_cast<std::int64_t>(bytes);
  return p;
}

// Unknown pools, null, and blocks of other pools are ignored.
void PoolSet::Free(host::Pool* pool, void* p) {
  auto it = pools_.find(pool);
  if (it == pools_.end() || p == nullptr) return;
  auto b = it->second->blocks.find(p);
  if (b == it->second->blocks.end()) return;
  total_ -= static_cast<std::int64_t>(b->second);
  std::free(p);
  it->second->blocks.erase(b);
}

}  // namespace kav::runtime
