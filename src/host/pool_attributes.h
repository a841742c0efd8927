// Attribute words of the host's memory pools (HostOps::poolCreate, HostOps::poolAlloc). The
// meaning of the bits is the host's; the procedure relies only on allocations with
// kAllocZeroed and kAllocZeroedRecord coming back zero-filled. The "Raw" attributes promise
// nothing about the contents, for memory that is written before it is read.
#pragma once

#include <cstdint>

namespace kav::host {

// Every pool the procedure creates (step pools, results pools, working pools).
inline constexpr std::uint32_t kPoolCreate = 0x4004;
// Zero-filled allocations: the default of the procedure's buffers.
inline constexpr std::uint32_t kAllocZeroed = 0x2006;
// Zero-filled allocations of list records and parameter objects.
inline constexpr std::uint32_t kAllocZeroedRecord = 0x3006;
// Allocations whose contents are written before they are read.
inline constexpr std::uint32_t kAllocRaw = 0x2004;
inline constexpr std::uint32_t kAllocRawRecord = 0x3004;

}  // namespace kav::host
