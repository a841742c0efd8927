// The codes of the option block and the request list: time-dependent ROC methods and
// concordance types (RocInfo::method and ::concType, AnalysisRequest::method and ::concType).
#pragma once

#include <cstdint>

namespace kav {

// ROC/AUC estimation methods; 0 requests none.
inline constexpr std::uint32_t kRocNone = 0;
inline constexpr std::uint32_t kRocRecursive = 1;
inline constexpr std::uint32_t kRocIpcw = 2;
inline constexpr std::uint32_t kRocKm = 3;  // Kaplan-Meier
inline constexpr std::uint32_t kRocNne = 4;  // nearest neighbour
inline constexpr std::uint32_t kRocHz = 5;  // hazard-based

// Concordance types; 0 requests none.
inline constexpr std::uint32_t kConcNone = 0;
inline constexpr std::uint32_t kConcHarrell = 1;
inline constexpr std::uint32_t kConcUno = 2;

}  // namespace kav
