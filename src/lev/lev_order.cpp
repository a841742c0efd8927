// Level lists of classification variables: ordering by order code and direction, reference
// level resolution, the orthogonal coding matrix, the sorted lookup table and the lookup
// itself; also the continuous variables' centre and scale, and the thread queries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/text.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"

namespace kav::lev {

namespace detail {

void* PoolAllocRaw(host::Pool* pool, std::size_t bytes) {
  void* p = host::Ops().poolAlloc(pool, bytes, host::kAllocZeroedRecord);
  if (p == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    host::xexit(1012);
  }
  return p;
}

char* CopyText(host::Pool* pool, const char* text, std::size_t len) {
  char* p = Alloc<char>(pool, len + 1);
  if (len > 0) std::memcpy(p, text, len);
  p[len] = '\0';
  return p;
}

int DefaultFmtLen(const VarDesc* v) {
  if (v == nullptr) return 12;
  if (v->hasFormat && v->fmtWidth > 0) return v->fmtWidth;
  if (v->type == kVarCharacter) return v->length > 0 ? v->length : 1;
  // Numeric: BEST12., or a format at its default width (user formats choose their own width;
  // 32 bytes hold any label the host's value formats produce in practice).
  return v->hasFormat ? 32 : 12;
}

}  // namespace detail

using detail::Alloc;
using detail::LevLevelNode;

namespace {

bool ValidOrder(int c) {
  return c == kOrderData || c == kOrderFreq || c == kOrderInternal || c == kOrderFormatted ||
         c == kOrderFreqFormatted || c == kOrderFreqData || c == kOrderFreqInternal;
}

// "D" comparison: a missing value is below every number; two missing values are equal.
int CompareD(double a, double b) {
  const bool ma = IsMissing(a), mb = IsMissing(b);
  if (ma || mb) return ma == mb ? 0 : (ma ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// "S" comparison of raw character values, blank padded to the longer of the two.
int CompareS(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto ca = static_cast<unsigned char>(k < a.size() ? a[k] : ' ');
    const auto cb = static_cast<unsigned char>(k < b.size() ? b[k] : ' ');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

int CompareL(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Shell sort with the gap sequence n/2, n/4, ..., 1: a pair is exchanged while the earlier
// compares greater than the later. Keeps ties where this sequence leaves them.
template <typename Greater>
void ShellSort(std::vector<int>& idx, Greater greater) {
  const int n = static_cast<int>(idx.size());
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < n; ++i) {
      for (int j = i - gap; j >= 0 && greater(idx[static_cast<std::size_t>(j)], idx[static_cast<std::size_t>(j + gap)]); j -= gap)
        std::swap(idx[static_cast<std::size_t>(j)], idx[static_cast<std::size_t>(j + gap)]);
    }
  }
}

std::string VarName(const LevClassVar& cv) {
  if (cv.var == nullptr || cv.var->name == nullptr) return std::string();
  return std::string(cv.var->name, static_cast<std::size_t>(cv.var->nameLen));
}

}  // namespace

namespace {

// The level permutation of a class variable's tree (formatted text order) for its order code
// and direction. Every part of a composite order carries its own direction (frequency
// descending by default); a descending request flips every part.
std::vector<int> LevelPermutation(const LevClassVar& cv, const std::vector<const std::string*>& keyText,
                                  const std::vector<const LevLevelNode*>& node, bool isChar) {
  const int n = static_cast<int>(node.size());
  std::vector<int> perm(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) perm[static_cast<std::size_t>(k)] = k;
  // Formatted ascending order is the tree's own.
  if (cv.order == kOrderFormatted && cv.descending == 0) return perm;
  const int dir = cv.descending ? -1 : 1;
  const int ord = cv.order;
  const auto raw = [&](int a, int b) {
    return isChar ? CompareS(node[static_cast<std::size_t>(a)]->raw, node[static_cast<std::size_t>(b)]->raw)
                  : CompareD(node[static_cast<std::size_t>(a)]->num, node[static_cast<std::size_t>(b)]->num);
  };
  const auto text = [&](int a, int b) {
    return CompareS(*keyText[static_cast<std::size_t>(a)], *keyText[static_cast<std::size_t>(b)]);
  };
  const auto freq = [&](int a, int b) {
    return CompareL(node[static_cast<std::size_t>(a)]->freq, node[static_cast<std::size_t>(b)]->freq);
  };
  const auto first = [&](int a, int b) {
    return CompareL(node[static_cast<std::size_t>(a)]->first, node[static_cast<std::size_t>(b)]->first);
  };
  const auto cmp = [&](int a, int b) -> int {
    switch (ord) {
      case kOrderData: return dir * first(a, b);
      case kOrderFreq: return -dir * freq(a, b);
      case kOrderInternal: return dir * raw(a, b);
      case kOrderFormatted: return dir * text(a, b);
      case kOrderFreqFormatted: { const int c = -dir * freq(a, b); return c != 0 ? c : dir * text(a, b); }
      case kOrderFreqData: { const int c = -dir * freq(a, b); return c != 0 ? c : dir * first(a, b); }
      default: { const int c = -dir * freq(a, b); return c != 0 ? c : dir * raw(a, b); }
    }
  };
  ShellSort(perm, [&](int a, int b) { return cmp(a, b) > 0; });
  return perm;
}

// The reference level as an index into the ordered levels: first, last, or the level whose
// text is REF='text' (none ends the step).
int ReferenceIndex(LevModel* model, const LevClassVar& cv, char* const* levelText, int n) {
  if (cv.refLevel == kRefFirst) return 0;
  if (cv.refLevel == kRefLast) return n - 1;
  if (cv.refLevel != kRefText) return cv.refLevel;
  std::string want(cv.refText != nullptr ? cv.refText : "", cv.refText != nullptr ? static_cast<std::size_t>(cv.refTextLen) : 0);
  if (!cv.keepJustify && !want.empty()) wzstjls(want.data(), static_cast<int>(want.size()), 'L', nullptr, nullptr);
  for (int k = 0; k < n; ++k)
    if (detail::SameStripped(levelText[k], cv.fmtLen, want.data(), static_cast<int>(want.size()))) return k;
  model->highestLevel = std::max(model->highestLevel, 112);
  host::xpmlog(kCatLev, kMsgRefNotFound, VarName(cv), want);
  host::xexit(3000);
}

// Whether a parameterization is coded through an orthogonalized coding matrix.
bool Orthogonal(int param) {
  return param == kParamOrthEffect || param == kParamOrthReference || param == kParamOrthPolynomial ||
         param == kParamNone || param == kParamOrthOrdinal || param >= kParamOrthStep;
}

// The orthogonal coding matrix (n levels x n - 1 columns): the base coding of the
// parameterization (effect or reference coding around the reference level r, powers of the
// level values or of equally spaced points for polynomials, thermometer rows for ordinal,
// +-h steps), centred per column, orthonormalized (Gram-Schmidt) and scaled by sqrt(n).
double* OrthogonalCoding(host::Pool* pool, LevModel* model, const LevClassVar& cv, bool isChar, int n) {
  const double nd = static_cast<double>(n);
  if (8.0 * nd * (nd - 1.0) > 9007199254740992.0) {
    model->highestLevel = std::max(model->highestLevel, 1012);
    host::xpmlog(kCatLev, kMsgCodingTooLarge, VarName(cv), n);
    host::xexit(1012);
  }
  const int code = cv.param;
  const int m = n - 1;
  double* C = Alloc<double>(pool, static_cast<std::size_t>(n) * static_cast<std::size_t>(m));
  const int r = cv.refLevel;
  for (int k = 0; k < n; ++k) {
    double* row = C + static_cast<std::size_t>(k) * static_cast<std::size_t>(m);
    switch (code) {
      case kParamOrthEffect:
      case kParamOrthReference:
        if (k < r) row[k] = 1;
        else if (k == r) { if (code == kParamOrthEffect) for (int j = 0; j < m; ++j) row[j] = -1; }
        else row[k - 1] = 1;
        break;
      case kParamOrthPolynomial: {
        double x;
        if (!isChar) {
          x = cv.levelValues[k].num;
          if (IsMissing(x)) x = 0;
        } else {
          const double h = m / 2.0;
          x = (2 * k == m) ? 0.0 : (k - h) / h;
        }
        if (x != 0) {
          double p = 1;
          for (int j = 0; j < m; ++j) row[j] = (p *= x);
        }
        break;
      }
      case kParamOrthOrdinal:
        for (int j = 0; j < k; ++j) row[j] = 1;
        break;
      case kParamOrthStep: {
        const double h = std::sqrt(1.5 * nd / (nd * nd - 1.0));
        for (int j = 0; j < m; ++j) row[j] = j < k ? h : -h;
        break;
      }
      default:  // kParamNone and codes above kParamOrthStep: no base coding
        break;
    }
  }
  for (int j = 0; j < m; ++j) {
    double mean = 0;
    for (int k = 0; k < n; ++k) mean += C[static_cast<std::size_t>(k) * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)];
    mean /= nd;
    for (int k = 0; k < n; ++k) C[static_cast<std::size_t>(k) * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)] -= mean;
  }
  std::vector<double> scratch(static_cast<std::size_t>(m) * static_cast<std::size_t>(m + 1) / 2);
  zgsorth(n, m, C, C, scratch.data());
  const double sn = std::sqrt(nd);
  for (std::size_t e = 0; e < static_cast<std::size_t>(n) * static_cast<std::size_t>(m); ++e) C[e] *= sn;
  return C;
}

}  // namespace

int zlevror(host::Pool* pool, LevWork* work, LevModel* model, int i, char** levelText, LevelWalk mode) {
  (void)mode;  // the tree is always walked in key order; both walks give the same sequence
  LevClassVar& cv = model->classVars[i];
  auto& wc = work->cls[static_cast<std::size_t>(i)];
  const int n = static_cast<int>(wc.tree.size());

  // Validation.
  if (!ValidOrder(cv.order)) cv.order = ValidOrder(model->defaultOrder) ? model->defaultOrder : kOrderFormatted;
  if (cv.descending != 0 && cv.descending != 1) cv.descending = 0;
  if (!(cv.refLevel == kRefFirst || cv.refLevel == kRefLast || cv.refLevel == kRefText ||
        (cv.refLevel >= 0 && cv.refLevel < n)))
    cv.refLevel = kRefLast;

  // Nodes in tree order.
  std::vector<const std::string*> keyText;
  std::vector<const LevLevelNode*> node;
  keyText.reserve(static_cast<std::size_t>(n));
  node.reserve(static_cast<std::size_t>(n));
  for (const auto& kv : wc.tree) {
    keyText.push_back(&kv.first);
    node.push_back(&kv.second);
  }

  // Formatted order of an unformatted numeric variable is its internal order.
  const bool isChar = cv.var != nullptr && cv.var->type == kVarCharacter;
  bool converted = false;
  if (cv.order == kOrderFormatted && !isChar && (cv.var == nullptr || cv.var->hasFormat == 0)) {
    cv.order = kOrderInternal;
    converted = true;
  }
  const std::vector<int> perm = LevelPermutation(cv, keyText, node, isChar);

  // Note when internal order differs from the formatted order.
  if (converted && cv.descending == 0 && (model->flags & kNoOrderNote) == 0 && cv.orderNote == 0) {
    for (int k = 0; k < n; ++k) {
      if (CompareD(node[static_cast<std::size_t>(perm[static_cast<std::size_t>(k)])]->num, node[static_cast<std::size_t>(k)]->num) != 0) {
        cv.orderNote = 1;
        break;
      }
    }
  }

  // Reorder texts and values.
  {
    std::vector<char*> texts(levelText, levelText + n);
    std::vector<LevelValue> values(cv.levelValues, cv.levelValues + n);
    for (int k = 0; k < n; ++k) {
      levelText[k] = texts[static_cast<std::size_t>(perm[static_cast<std::size_t>(k)])];
      cv.levelValues[k] = values[static_cast<std::size_t>(perm[static_cast<std::size_t>(k)])];
    }
  }

  const int ref = ReferenceIndex(model, cv, levelText, n);
  cv.refLevel = ref;

  // Less-than-full-rank coding keeps the reference level last.
  if ((model->flags & kFullRank) == 0 && ref != n - 1 && cv.keepOrder == 0 && n > 0) {
    char* t = levelText[ref];
    const LevelValue v = cv.levelValues[ref];
    for (int k = ref; k < n - 1; ++k) {
      levelText[k] = levelText[k + 1];
      cv.levelValues[k] = cv.levelValues[k + 1];
    }
    levelText[n - 1] = t;
    cv.levelValues[n - 1] = v;
  }

  cv.codingMatrix = Orthogonal(cv.param) && n > 1 ? OrthogonalCoding(pool, model, cv, isChar, n) : nullptr;
  return 0;
}

int zlevlls(host::Pool* pool, LevWork* work, LevModel* model, int i, char*** out) {
  LevClassVar& cv = model->classVars[i];
  auto& wc = work->cls[static_cast<std::size_t>(i)];
  const int n = static_cast<int>(wc.tree.size());
  const int len = cv.fmtLen;
  char** text = Alloc<char*>(pool, static_cast<std::size_t>(n));
  cv.levelValues = Alloc<LevelValue>(pool, static_cast<std::size_t>(n));
  int k = 0;
  for (const auto& [key, nd] : wc.tree) {
    text[k] = Alloc<char>(pool, static_cast<std::size_t>(len) + 1);
    vzmp(key.data(), static_cast<int>(key.size()), text[k], len);
    if (!cv.keepJustify) wzstjls(text[k], len, 'L', nullptr, nullptr);
    if (wc.isChar) {
      cv.levelValues[k].num = 0;
      cv.levelValues[k].raw = detail::CopyText(pool, nd.raw.data(), nd.raw.size());
      cv.levelValues[k].rawLen = static_cast<std::int32_t>(nd.raw.size());
    } else {
      cv.levelValues[k].num = nd.num;
    }
    ++k;
  }
  zlevror(pool, work, model, i, text, kWalkLevels);

  cv.sortedText = Alloc<char*>(pool, static_cast<std::size_t>(n));
  cv.sortedToLevel = Alloc<std::uint32_t>(pool, static_cast<std::size_t>(n));
  for (k = 0; k < n; ++k) {
    cv.sortedText[k] = text[k];
    cv.sortedToLevel[k] = static_cast<std::uint32_t>(k);
  }
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int a = gap; a < n; ++a) {
      for (int j = a - gap; j >= 0 && detail::CompareField(cv.sortedText[j], cv.sortedText[j + gap], len) > 0; j -= gap) {
        std::swap(cv.sortedText[j], cv.sortedText[j + gap]);
        std::swap(cv.sortedToLevel[j], cv.sortedToLevel[j + gap]);
      }
    }
  }
  cv.levelText = text;
  cv.nLevels = n;
  if (out != nullptr) *out = text;
  return n;
}

int zlevlwh(LevIo* io, LevClassVar* cv, char* text) {
  (void)io;
  const int len = cv->fmtLen;
  if (!cv->keepJustify) wzstjls(text, len, 'L', nullptr, nullptr);
  if (cv->nLevels <= 0) return -1;
  int lo = 0, hi = cv->nLevels - 1;
  while (hi - lo > 5) {
    const int mid = (lo + hi) / 2;
    const int c = detail::CompareField(text, cv->sortedText[mid], len);
    if (c == 0) return static_cast<int>(cv->sortedToLevel[mid]);
    if (c < 0) hi = mid;
    else lo = mid;
  }
  for (int k = lo; k <= hi; ++k)
    if (detail::CompareField(text, cv->sortedText[k], len) == 0) return static_cast<int>(cv->sortedToLevel[k]);
  return -1;
}

int zlevllm(host::Pool* pool, LevWork* work, LevModel* model, int j, LevContVar* contVar) {
  (void)pool;
  (void)model;
  const auto& wc = work->cont[static_cast<std::size_t>(j)];
  if (wc.min > wc.max) {
    contVar->centre = MissingValue();
    contVar->scale = MissingValue();
    contVar->status = 0;
    return 0;
  }
  contVar->centre = (wc.max + wc.min) / 2;
  contVar->scale = (wc.max - wc.min) / 2;
  contVar->status = contVar->scale == 0 ? 1 : 2;
  return contVar->status;
}

int zquerythreads(int* on, int* cpuCount) {
  const int t = host::Ops().optionInt("THREADS");
  if (t < 0) {
    host::Ops().logText("problem with global threads option");
    host::xexit(1012);
  }
  const int c = host::Ops().optionInt("CPUCOUNT");
  if (c < 0) {
    host::Ops().logText("problem with global cpucount option");
    host::xexit(1012);
  }
  *on = t;
  *cpuCount = c;
  return 0;
}

int ztestthread(const char* name, int length) {
  const auto read = [](const std::string& mac) -> int {
    double v = 0;
    if (host::Ops().macroGetNumber(mac.data(), static_cast<int>(mac.size()), &v) < 0) return -1;
    if (IsMissing(v)) return -1;
    return v != 0 ? 1 : 0;
  };
  const int a = read("_testthread");
  const int b = read("_testthread" + std::string(name, static_cast<std::size_t>(length)));
  if (a < 0) return b;
  if (b < 0) return a;
  return std::max(a, b);
}

}  // namespace kav::lev
