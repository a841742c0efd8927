// The table of ROC/AUC methods: every method's record, in the order of their codes. A record
// lives with its estimator (recursive.cpp, ipcw.cpp, km.cpp, nne.cpp); HZ, which has options
// but no estimator, is defined here.
#include "roc/roc_methods.h"

#include <iterator>

namespace kav {

extern const RocMethod kRecursiveMethod, kIpcwMethod, kKmMethod, kNneMethod;

namespace {

const RocMethod kHzMethod = {
    .code = kRocHz,
    .keyword = "HZ",
    .name = "HZ",
    .label = 116,
    .computes = 0,
    .configure = nullptr,
    .estimate = nullptr,
    .resample = nullptr,
};

// One row per method; a code appears once, and so does a keyword (tests/roc holds both).
const RocMethod* const kTable[] = {
    &kRecursiveMethod,
    &kIpcwMethod,
    &kKmMethod,
    &kNneMethod,
    &kHzMethod,
};

}  // namespace

std::span<const RocMethod* const> RocMethods() { return kTable; }

const RocMethod* FindRocMethod(std::uint32_t code) {
  for (const RocMethod* m : kTable) {
    if (m->code == code) return m;
  }
  return nullptr;
}

const RocMethod* FindRocMethodByKeyword(std::string_view keyword) {
  for (const RocMethod* m : kTable) {
    if (keyword == m->keyword) return m;
  }
  return nullptr;
}

std::string RocMethodKeywords() {
  std::string out;
  const std::size_t count = std::size(kTable);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += i + 1 == count ? " or " : ", ";
    out += kTable[i]->keyword;
  }
  return out;
}

std::uint32_t ComputesBit(AucProduct product) {
  switch (product) {
    case AucProduct::kAuc: return kComputesAuc;
    case AucProduct::kDifferences: return kComputesAuc | kComputesDifferences;
    case AucProduct::kCurves: return kComputesCurves;
  }
  return kComputesAuc;
}

}  // namespace kav
