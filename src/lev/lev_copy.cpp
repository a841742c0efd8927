// Deep copy of a model description: the copy gets its own class-variable, continuous-variable,
// effect and effect-variable arrays (and its own per-observation buffers), so that it can be
// rebuilt and levelized without touching the model it came from.
#include <algorithm>
#include <cstring>

#include "lev/lev.h"
#include "lev/lev_internal.h"

namespace kav::lev {

namespace {

using detail::Alloc;

template <typename T>
T* CopyArray(host::Pool* pool, const T* src, std::int32_t n) {
  if (src == nullptr || n <= 0) return nullptr;
  T* out = Alloc<T>(pool, static_cast<std::size_t>(n));
  std::memcpy(static_cast<void*>(out), static_cast<const void*>(src), static_cast<std::size_t>(n) * sizeof(T));
  return out;
}

char* CopyMarks(host::Pool* pool, const char* marks, std::int32_t n) {
  if (marks == nullptr) return nullptr;
  return detail::CopyText(pool, marks, static_cast<std::size_t>(std::max(n, 0)));
}

// The formatted length a class variable gets under a model's fmtLenOption: -1 the format width
// (or the length of a character variable, else 12), 0 sixteen, else the option's value.
std::int32_t FmtLenUnder(std::int32_t option, const VarDesc* v) {
  if (option == -1) return detail::DefaultFmtLen(v);
  if (option == 0) return 16;
  return option;
}

}  // namespace

void tlogczm(const LevModel* source, LevModel* copy, host::Pool* pool) {
  *copy = *source;
  // Class variables keep their variable, type, format and level arrays; their formatted
  // lengths and offsets follow the source's option.
  copy->classVars = CopyArray(pool, source->classVars, source->nClass);
  copy->maxFmtLen = 0;
  copy->sumFmtLen = 0;
  for (std::int32_t i = 0; i < copy->nClass; ++i) {
    LevClassVar& cv = copy->classVars[i];
    // Level texts are stored fmtLen bytes long: a variable that already has levels keeps the
    // length its texts were made with, or every lookup would compare past their end.
    if (cv.nLevels == 0) cv.fmtLen = FmtLenUnder(source->fmtLenOption, cv.var);
    cv.offset = copy->sumFmtLen;
    copy->sumFmtLen += cv.fmtLen;
    copy->maxFmtLen = std::max(copy->maxFmtLen, cv.fmtLen);
  }
  copy->contVars = CopyArray(pool, source->contVars, source->nCont);
  // Effect records whole; their member lists are read-only and stay shared.
  copy->effects = CopyArray(pool, source->effects, source->nEffect);
  copy->effVal = Alloc<LevEffVal>(pool, static_cast<std::size_t>(std::max(source->nEffect, 0)));
  // Effect-variable records whole, each with its own column buffer: the columns of the
  // current observation are computed per model.
  copy->eftVars = CopyArray(pool, source->eftVars, source->nEftVar);
  for (std::int32_t v = 0; v < copy->nEftVar; ++v) {
    LevEftVar& ev = copy->eftVars[v];
    ev.colVal = ev.bufLen > 0 ? Alloc<double>(pool, static_cast<std::size_t>(ev.bufLen)) : nullptr;
    ev.computed = 0;
  }
  if (source->used != nullptr) {
    copy->used = Alloc<LevUsed>(pool, 1);
    copy->used->sw = source->used->sw;
    copy->used->effects = CopyMarks(pool, source->used->effects, source->nEffect);
    copy->used->eftVars = CopyMarks(pool, source->used->eftVars, source->nEftVar);
    copy->used->cont = CopyMarks(pool, source->used->cont, source->nCont);
    copy->used->cls = CopyMarks(pool, source->used->cls, source->nClass);
  }
  for (LevStdBlock*& b : copy->stdBlock) {
    if (b == nullptr) continue;
    const LevStdBlock* from = b;
    b = Alloc<LevStdBlock>(pool, 1);
    *b = *from;
    b->sum = CopyArray(pool, from->sum, from->nVars);
    b->sumSq = CopyArray(pool, from->sumSq, from->nVars);
  }
  copy->parmName = CopyArray(pool, source->parmName, source->nParm);
  copy->parmLabel = CopyArray(pool, source->parmLabel, source->nParm);
}

}  // namespace kav::lev
