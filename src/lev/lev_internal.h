// Private helpers of the levelization library: pool allocation, blank-padded text fields, the
// Gram-Schmidt kernel, and the records of one levelization pass (LevWork, LevLevelNode).
// Not part of the library's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lev/lev.h"

namespace kav::lev::detail {

// The memory check of a levelized model (lev_memory.cpp): logs 172-406, 172-407 or 172-408
// and returns 1 when the model's columns (64-bit counts per effect) need more than OPTIONS
// MEMLIMIT= allows under the context's plan, or more columns than a model can index.
int CheckModelMemory(LevContext* ctx, const std::int64_t* columns);

// Zero-filled allocation from a host pool. Running out of memory ends the step: the
// levelization cannot continue with a partial model.
void* PoolAllocRaw(host::Pool* pool, std::size_t bytes);

template <typename T>
T* Alloc(host::Pool* pool, std::size_t n) {
  if (n == 0) return nullptr;
  return static_cast<T*>(PoolAllocRaw(pool, n * sizeof(T)));
}

// Copies a NUL-terminated or counted text into pool memory (NUL-terminated). Blank-padded
// fields are copied and justified with the numeric library's text routines (vzmp, wzstjls).
char* CopyText(host::Pool* pool, const char* text, std::size_t len);

// Length without trailing blanks (and trailing NULs).
inline int StripLen(const char* s, int len) {
  while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0')) --len;
  return len;
}

// Bytewise comparison of two fields of the same length (unsigned bytes).
inline int CompareField(const char* a, const char* b, int len) {
  return std::memcmp(a, b, static_cast<std::size_t>(len));
}

// Equality of two texts ignoring trailing blanks.
inline bool SameStripped(const char* a, int alen, const char* b, int blen) {
  alen = StripLen(a, alen);
  blen = StripLen(b, blen);
  return alen == blen && std::memcmp(a, b, static_cast<std::size_t>(alen)) == 0;
}

// Format width of a class variable's values: the attached format's width, else the length of a
// character variable, else 12 (BEST12.).
int DefaultFmtLen(const VarDesc* v);

// Whether a member is switched on under the model's selection record.
inline bool IsOn(const LevModel* m, const char* marks, int i) {
  return m->used == nullptr || m->used->sw != '1' || marks == nullptr || marks[i] == '1';
}

// Coding of class variable cv at level l with value s into its nLevels - 1 columns.
void CodeLevel(const LevClassVar& cv, int l, double s, double* dst);
// Columns of a spline, polynomial or lag effect variable for the current observation into its
// colVal; 0, or kSeciNotBuilt for another type.
int ConstructedCols(LevContext* ctx, LevEftVar& ev);
// Preparation of spline, polynomial and lag effect variable v before scoring: knots,
// standardization constants and term tables, lag tables; 0, 3 (spline), 4 (polynomial) or 5 (lag).
int SetUpConstructed(LevContext* ctx, int v);

// ---------------------------------------------------------------------------------------------
// One levelization pass.

struct LevLevelNode {
  double num = 0;         // raw value (numeric variable); missing when the value was missing
  std::string raw;        // raw bytes (character variable)
  std::int64_t freq = 0;
  std::int64_t first = 0;  // level count when the level first appeared
};

struct LevWorkClass {
  std::map<std::string, LevLevelNode> tree;  // keyed by the formatted text, bytewise
  std::int64_t count = 0;                    // levels so far
  std::string fmtBuf;                        // fmtLen bytes
  bool isChar = false;
};

struct LevWorkCont {
  double value = 0;
  double min = 0;
  double max = 0;
};

struct LevWork {
  host::Pool* pool = nullptr;  // the pass's own pool
  LevContext* ctx = nullptr;
  std::vector<LevWorkClass> cls;
  std::vector<LevWorkCont> cont;
  std::vector<int> numericVars, charVars;
  int nodeSize = 0;
  bool singleThreaded = true;
};

}  // namespace kav::lev::detail

namespace kav::lev {
struct LevWork : detail::LevWork {};

// Installs the default data hooks (GetInit, GetNext, GetVals) and the fit hooks when absent.
void InstallDefaultHooks(LevContext* ctx);
// Allocates the per-observation buffers of a context that are still absent.
void AllocScoringBuffers(LevContext* ctx, host::Pool* pool);
}  // namespace kav::lev
