// Levelization driver: zlevrgi prepares a model whose levels and columns are not yet known.
// It collects the levels of every class variable from the data (zlevini, zlevadd, zlevad1),
// orders them, finds the occurring level combinations, assigns columns, and builds names.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/text.h"
#include "numeric/missing.h"

namespace kav::lev {

using detail::Alloc;

namespace {

std::string_view NameOf(const VarDesc* v) {
  if (v == nullptr || v->name == nullptr) return {};
  return {v->name, static_cast<std::size_t>(v->nameLen)};
}

bool RawMissingText(const char* t, int len) { return detail::StripLen(t, len) == 0; }

// The threaded levelization pass is not part of this build: its start-up "fails", and the
// single-threaded pass (which it must equal) runs instead.
int zlevrinit(LevContext* ctx, LevWork* work) {
  (void)ctx;
  (void)work;
  return 1;
}

}  // namespace

LevWork* zlevini(LevContext* ctx, LevModel* m) {
  auto* work = new LevWork();
  work->ctx = ctx;
  host::Pool* wp = nullptr;
  if (host::Ops().poolCreate(&wp, 1024, 0) != 0 || wp == nullptr) {
    delete work;
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    host::xexit(1012);
  }
  work->pool = wp;
  work->cls.resize(static_cast<std::size_t>(m->nClass));
  work->cont.resize(static_cast<std::size_t>(m->nCont));
  int offset = 0, maxLen = 0;
  for (int i = 0; i < m->nClass; ++i) {
    LevClassVar& cv = m->classVars[i];
    if (cv.fmtLen == 0) cv.fmtLen = 16;
    else if (cv.fmtLen < 0) {
      const VarDesc* v = cv.var;
      cv.fmtLen = (v != nullptr && v->hasFormat && v->fmtWidth > 0) ? v->fmtWidth
                  : (v != nullptr && v->length > 0 ? v->length : 16);
    }
    cv.offset = offset;
    offset += cv.fmtLen;
    maxLen = std::max(maxLen, cv.fmtLen);
    auto& wc = work->cls[static_cast<std::size_t>(i)];
    wc.fmtBuf.assign(static_cast<std::size_t>(cv.fmtLen), ' ');
    wc.isChar = cv.var != nullptr && cv.var->type == kVarCharacter;
    if (cv.var != nullptr) (wc.isChar ? work->charVars : work->numericVars).push_back(i);
    if (cv.refLevel == 0) cv.refLevel = kRefLast;
  }
  m->sumFmtLen = offset;
  m->maxFmtLen = maxLen;
  for (auto& c : work->cont) {
    c.min = std::numeric_limits<double>::max();
    c.max = -std::numeric_limits<double>::max();
  }
  work->nodeSize = maxLen + 63;
  return work;
}

int zlevad1(LevContext* ctx, LevWork* work, LevModel* m) {
  const auto& ops = host::Ops();
  host::DataSet* ds = ctx->io->data;
  const bool keepMissing = (m->flags2 & kKeepMissing) != 0;

  // 1. Values.
  for (int j = 0; j < m->nCont; ++j) {
    const VarDesc* v = m->contVars[j].var;
    work->cont[static_cast<std::size_t>(j)].value = v != nullptr ? ops.numValue(ds, v->number) : MissingValue();
  }
  struct Raw {
    double num;
    const char* text;
    int len;
    bool missing;
  };
  std::vector<Raw> raw(static_cast<std::size_t>(m->nClass));
  for (int i = 0; i < m->nClass; ++i) {
    LevClassVar& cv = m->classVars[i];
    if (cv.var == nullptr) continue;
    auto& wc = work->cls[static_cast<std::size_t>(i)];
    char buf[512];
    int len = ops.formattedValue(ds, cv.var->number, buf, static_cast<int>(sizeof buf));
    len = std::clamp(len, 0, static_cast<int>(sizeof buf));
    vzmp(buf, len, wc.fmtBuf.data(), cv.fmtLen);
    const int width = cv.var->hasFormat && cv.var->fmtWidth > 0 ? cv.var->fmtWidth
                      : (cv.var->type == kVarCharacter ? cv.var->length : 0);
    if (width > cv.fmtLen && !cv.widthWarned) {
      cv.widthWarned = 1;
      const int cat = cv.widthMsg[0] != 0 ? cv.widthMsg[0] : kCatLev;
      const int num = cv.widthMsg[0] != 0 ? cv.widthMsg[1] : kMsgWidthTruncated;
      host::xpmlog(cat, num, NameOf(cv.var), cv.fmtLen);
    }
    Raw& r = raw[static_cast<std::size_t>(i)];
    if (wc.isChar) {
      r.text = nullptr;
      r.len = 0;
      ops.textValue(ds, cv.var->number, &r.text, &r.len);
      r.missing = RawMissingText(r.text, r.len);
      r.num = 0;
    } else {
      r.num = ops.numValue(ds, cv.var->number);
      r.missing = IsMissing(r.num);
      r.text = nullptr;
      r.len = 0;
    }
  }
  std::int64_t f = 1;
  const VarDesc* fv = m->freqVar != nullptr ? m->freqVar : ctx->freq.var;
  if (fv != nullptr) {
    const double fr = ops.numValue(ds, fv->number);
    f = (IsMissing(fr) || fr < 1 || fr > 9223372036854775807.0) ? 0 : static_cast<std::int64_t>(fr);
  }

  // 3. Exclusion.
  if (!keepMissing) {
    for (int i = 0; i < m->nClass; ++i) {
      const LevClassVar& cv = m->classVars[i];
      if (cv.var != nullptr && raw[static_cast<std::size_t>(i)].missing && !cv.missingLevel && !cv.missingIgnored) return 0;
    }
    for (int j = 0; j < m->nCont; ++j)
      if (m->contVars[j].var != nullptr && IsMissing(work->cont[static_cast<std::size_t>(j)].value)) return 0;
  }

  // 4. Levels.
  for (int i = 0; i < m->nClass; ++i) {
    const LevClassVar& cv = m->classVars[i];
    if (cv.var == nullptr) continue;
    const Raw& r = raw[static_cast<std::size_t>(i)];
    const bool addMissing = (!keepMissing || cv.missingLevel) && !cv.missingIgnored;
    if (r.missing && !addMissing) continue;
    auto& wc = work->cls[static_cast<std::size_t>(i)];
    auto [it, inserted] = wc.tree.try_emplace(wc.fmtBuf);
    detail::LevLevelNode& nd = it->second;
    if (inserted) {
      nd.num = r.missing && !wc.isChar ? MissingValue() : r.num;
      if (wc.isChar) nd.raw.assign(r.text != nullptr ? r.text : "", static_cast<std::size_t>(r.len));
      nd.freq = f;
      nd.first = wc.count++;
    } else {
      nd.freq += f;
      if (wc.isChar) {
        const std::string cand(r.text != nullptr ? r.text : "", static_cast<std::size_t>(r.len));
        if (cand < nd.raw) nd.raw = cand;
      } else if (!IsMissing(nd.num) && (IsMissing(r.num) || r.num < nd.num)) {
        nd.num = IsMissing(r.num) ? MissingValue() : r.num;
      }
    }
  }

  // 5. Continuous ranges.
  for (auto& c : work->cont) {
    if (IsMissing(c.value)) continue;
    c.min = std::min(c.min, c.value);
    c.max = std::max(c.max, c.value);
  }
  return 1;
}

int zlevadd(LevContext* ctx, LevWork* work, LevModel* m) {
  if (ctx->GetInit(ctx) < 0) return 1;
  while (ctx->GetNext(ctx) > 0) zlevad1(ctx, work, m);
  return 0;
}

int zlevLevelsAll(LevContext* ctx, int n, const int* which) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  const bool full = (m->flags & kFullRank) != 0;
  const int count = n == 0 ? m->nEffect : n;
  for (int t = 0; t < count; ++t) {
    const int e = n == 0 ? t : which[t];
    LevEffect& ef = m->effects[e];
    const int nc = ef.nClassIn;
    ef.columnLevels = nullptr;
    // Class-part columns: the level of each class member (crossed then nested).
    const std::int32_t* classRows = nullptr;
    if (nc > 0 && full) {
      std::int32_t* cl = Alloc<std::int32_t>(pool, static_cast<std::size_t>(std::max(ef.nClassCols, 1)) * static_cast<std::size_t>(nc));
      const bool allLevels = (m->flags & kNoIntercept) != 0 && e == 0;
      // Column counts per member: crossed (coding columns), nested (levels).
      std::vector<int> radix(static_cast<std::size_t>(nc));
      for (int k = 0; k < ef.nCrossed; ++k) {
        const int nl = m->classVars[ef.crossedList[k]].nLevels;
        radix[static_cast<std::size_t>(k)] = (k == 0 && allLevels) ? nl : nl - 1;
      }
      for (int k = 0; k < ef.nNested; ++k) radix[static_cast<std::size_t>(ef.nCrossed + k)] = m->classVars[ef.nestedList[k]].nLevels;
      // Column index = nested combination (last nested fastest) * crossed count + crossed
      // combination (last crossed fastest).
      for (int col = 0; col < ef.nClassCols; ++col) {
        std::int32_t* row = cl + static_cast<std::size_t>(col) * static_cast<std::size_t>(nc);
        int rest = col;
        for (int k = ef.nCrossed - 1; k >= 0; --k) {
          const int rd = radix[static_cast<std::size_t>(k)];
          const int c = rest % rd;
          rest /= rd;
          const LevClassVar& cv = m->classVars[ef.crossedList[k]];
          const bool skipsRef = !(k == 0 && allLevels) &&
                                (cv.param == kParamEffect || cv.param == kParamReference || cv.param == kParamOrdinal);
          int ref = cv.refLevel;
          if (ref < 0 || ref >= cv.nLevels) ref = cv.refLevel == kRefFirst ? 0 : cv.nLevels - 1;
          row[k] = (skipsRef && c >= ref) ? c + 1 : c;
        }
        for (int k = ef.nNested - 1; k >= 0; --k) {
          const int rd = radix[static_cast<std::size_t>(ef.nCrossed + k)];
          row[ef.nCrossed + k] = rest % rd;
          rest /= rd;
        }
      }
      ef.columnLevels = cl;
      classRows = cl;
    } else if (nc > 0) {
      classRows = ef.combos;
    }
    if (ef.nEftIn == 0) {
      ef.allLevels = const_cast<std::int32_t*>(classRows);
      ef.allLevelsWidth = classRows != nullptr ? nc : 0;
      continue;
    }
    // With effect variables: per design column, the column of each effect variable (first
    // slowest), then the class levels.
    const int width = ef.nEftIn + nc;
    std::int32_t* all = Alloc<std::int32_t>(pool, static_cast<std::size_t>(std::max(ef.nCols, 1)) * static_cast<std::size_t>(width));
    const int g = std::max(ef.nClassCols, 1);
    for (int col = 0; col < ef.nCols; ++col) {
      std::int32_t* row = all + static_cast<std::size_t>(col) * static_cast<std::size_t>(width);
      int rest = col / g;
      const int classCol = col % g;
      for (int k = ef.nEftIn - 1; k >= 0; --k) {
        const int kc = std::max(m->eftVars[ef.eftList[k]].nCols, 1);
        row[k] = rest % kc;
        rest /= kc;
      }
      for (int k = 0; k < nc && classRows != nullptr; ++k)
        row[ef.nEftIn + k] = classRows[static_cast<std::size_t>(classCol) * static_cast<std::size_t>(nc) + static_cast<std::size_t>(k)];
    }
    ef.allLevels = all;
    ef.allLevelsWidth = width;
  }
  return 0;
}

namespace {

// Before a pass: multimember members must agree on missing-as-level (else the step ends),
// a missing level is not also ignored, standardization sums restart, the group hooks are
// installed, and the responses are found by name in the current input.
void PrepareLevelization(LevContext* ctx) {
  LevModel* m = ctx->model;
  m->hasLagTerms = 0;
  for (int v = 0; v < m->nEftVar; ++v) {
    const LevEftVar& ev = m->eftVars[v];
    if (ev.type != kEftMultimember) continue;
    int withMissing = 0;
    for (int u = 0; u < ev.nClassMembers; ++u) withMissing += m->classVars[ev.classMembers[u]].missingLevel ? 1 : 0;
    if (withMissing != 0 && withMissing != ev.nClassMembers) {
      host::xpmlog(kCatEff, kMsgMixedMissingLevel, std::string_view(ev.name, static_cast<std::size_t>(ev.nameLen)));
      host::xexit(3000);
    }
  }
  for (int i = 0; i < m->nClass; ++i)
    if (m->classVars[i].missingLevel && m->classVars[i].missingIgnored) m->classVars[i].missingIgnored = 0;
  for (LevStdBlock* b : m->stdBlock) {
    if (b == nullptr) continue;
    for (int k = 0; k < b->nVars; ++k) b->sum[k] = b->sumSq[k] = 0;
    b->weightSum = 0;
  }
  // Levelizing across BY groups would need the host's across-group reading, which the host
  // interface does not offer; the group hooks are used.
  InstallDefaultHooks(ctx);
  if (ctx->io->data != nullptr) {
    for (int r = 0; r < ctx->nResp; ++r) {
      VarDesc* v = ctx->resp[r].var;
      if (v == nullptr || v->name == nullptr) continue;
      int num = 0;
      if (host::xvfind(ctx->io->data, v->name, v->nameLen, &num) == 0 && num > 0) v->number = num;
    }
  }
}

// REF='text' of a class variable as it is compared: left-justified unless the variable keeps
// its justification.
std::string ReferenceText(const LevClassVar& cv) {
  std::string want(cv.refText != nullptr ? cv.refText : "", cv.refText != nullptr ? static_cast<std::size_t>(cv.refTextLen) : 0);
  if (!cv.keepJustify && !want.empty()) wzstjls(want.data(), static_cast<int>(want.size()), 'L', nullptr, nullptr);
  return want;
}

// Whether the reference text names a level: each level's formatted value compared with it
// (justified alike) without trailing blanks.
bool ReferenceTextFound(const LevClassVar& cv, const detail::LevWorkClass& cw, const std::string& want) {
  for (const auto& kv : cw.tree) {
    std::string text(static_cast<std::size_t>(cv.fmtLen), ' ');
    vzmp(kv.first.data(), static_cast<int>(kv.first.size()), text.data(), cv.fmtLen);
    if (!cv.keepJustify) wzstjls(text.data(), cv.fmtLen, 'L', nullptr, nullptr);
    if (detail::SameStripped(text.data(), cv.fmtLen, want.data(), static_cast<int>(want.size()))) return true;
  }
  return false;
}

// The levelization pass over the data: levels of every class variable, centre and scale of
// every continuous one. Returns kRgiReady or kRgiRefNotFound.
int LevelizationPass(LevContext* ctx) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  // The pass's work records and pool go away on every way out, a host exit included.
  struct WorkGuard {
    LevWork* w;
    ~WorkGuard() {
      host::Ops().poolDelete(w->pool);
      delete w;
    }
  } guard{zlevini(ctx, m)};
  LevWork* work = guard.w;
  const int t = ztestthread("zlev", 4);
  if (t == 1) ctx->useThreads = 1;
  else if (t == 0) ctx->useThreads = 0;
  if (ctx->useThreads && zlevrinit(ctx, work) != 0) ctx->useThreads = 0;
  ctx->fetchFormatted = 1;
  // 1 only when the context has no input to rewind (GetInit < 0): the pass then reads no
  // observation and the levels of the description stay as they are.
  (void)zlevadd(ctx, work, m);
  for (int i = 0; i < m->nClass; ++i) {
    LevClassVar& cv = m->classVars[i];
    if (cv.refRequested == 0) cv.refRequested = cv.refLevel;
    else cv.refLevel = cv.refRequested;
    const detail::LevWorkClass& cw = work->cls[static_cast<std::size_t>(i)];
    if (cv.refLevel != kRefText || cw.tree.empty()) continue;
    const std::string want = ReferenceText(cv);
    if (!ReferenceTextFound(cv, cw, want)) {
      host::xpmlog(kCatLev, kMsgRefNotFound, NameOf(cv.var), std::string_view(want.data(), static_cast<std::size_t>(detail::StripLen(want.data(), static_cast<int>(want.size())))));
      m->highestLevel = std::max(m->highestLevel, 112);
      return kRgiRefNotFound;
    }
  }
  for (int i = 0; i < m->nClass; ++i) {
    if (m->classVars[i].var == nullptr || work->cls[static_cast<std::size_t>(i)].tree.empty()) {
      m->classVars[i].nLevels = 0;
      continue;
    }
    m->classVars[i].nLevels = zlevlls(pool, work, m, i, nullptr);
  }
  // The status of each continuous variable is kept in its contVars[j].status as well.
  for (int j = 0; j < m->nCont; ++j) (void)zlevllm(pool, work, m, j, &m->contVars[j]);
  return kRgiReady;
}

// Less-than-full-rank coding: the level combinations of each effect's class members that occur
// in the data (observations usable for the model), sorted, as the effect's combos rows (crossed
// members first, then nested).
void CountLevelCombinations(LevContext* ctx) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  for (int e = 0; e < m->nEffect; ++e) {
    m->effects[e].nCombos = m->effects[e].nClassIn == 0 ? 1 : 0;
    m->effects[e].nCols = 0;  // columns are assigned below; zlevrgd must not look up combos yet
  }
  if (m->nClass == 0) return;
  std::vector<std::set<std::vector<std::int32_t>>> seen(static_cast<std::size_t>(m->nEffect));
  std::vector<double> ybuf(static_cast<std::size_t>(std::max(ctx->nResp, 1)));
  double w = 0, f = 0;
  const bool noBuf = (m->flags & kNoRespBuffers) != 0;
  const bool keepMissing = (m->flags2 & kKeepMissing) != 0;
  std::vector<std::int32_t> key;
  if (ctx->GetInit(ctx) >= 0) {
    while (ctx->GetNext(ctx) > 0) {
      const std::int32_t st = noBuf ? zlevrgd(ctx, nullptr, nullptr, nullptr) : zlevrgd(ctx, ybuf.data(), &w, &f);
      if (!keepMissing && (st & ~(kObsUnknownLevel | kObsAllMissingOk)) != 0) continue;
      for (int e = 0; e < m->nEffect; ++e) {
        const LevEffect& ef = m->effects[e];
        if (ef.nClassIn == 0) continue;
        key.clear();
        bool negative = false;
        for (int k = 0; k < ef.nNested; ++k) key.push_back(ctx->levelIdx[ef.nestedList[k]]);
        for (int k = 0; k < ef.nCrossed; ++k) key.push_back(ctx->levelIdx[ef.crossedList[k]]);
        for (const auto l : key) negative |= l < 0;
        if (keepMissing && negative) continue;
        if (seen[static_cast<std::size_t>(e)].insert(key).second) ++m->effects[e].nCombos;
      }
    }
  }
  for (int e = 0; e < m->nEffect; ++e) {
    LevEffect& ef = m->effects[e];
    if (ef.nClassIn == 0) continue;
    ef.combos = Alloc<std::int32_t>(pool, static_cast<std::size_t>(std::max(ef.nCombos, 1)) * static_cast<std::size_t>(ef.nClassIn));
    std::size_t r = 0;
    for (const auto& k : seen[static_cast<std::size_t>(e)]) {
      std::int32_t* row = ef.combos + r * static_cast<std::size_t>(ef.nClassIn);
      for (int c = 0; c < ef.nCrossed; ++c) row[c] = k[static_cast<std::size_t>(ef.nNested + c)];
      for (int c = 0; c < ef.nNested; ++c) row[ef.nCrossed + c] = k[static_cast<std::size_t>(c)];
      ++r;
    }
  }
}

// Width of a class variable's level labels in parameter names: coded parameterizations name a
// level by its number (digits + 5, + 6 for the orthogonal polynomial and step codings); the
// others by the level's formatted text (character variables: the longest stripped text).
void SetLabelWidths(LevModel* m) {
  for (int i = 0; i < m->nClass; ++i) {
    LevClassVar& cv = m->classVars[i];
    cv.labelWidth = 0;
    cv.maxRawLen = 0;
    const double lg = std::log10(cv.nLevels + 0.5);
    switch (cv.param) {
      case kParamOrthEffect: case kParamOrthReference: case kParamPolynomial: case kParamOrthOrdinal:
        cv.labelWidth = static_cast<std::int32_t>(lg) + 5;
        break;
      case kParamOrthPolynomial: case kParamOrthStep:
        cv.labelWidth = static_cast<std::int32_t>(lg) + 6;
        break;
      default:
        if (cv.var != nullptr && cv.var->type == kVarCharacter) {
          for (int l = 0; l < cv.nLevels; ++l) {
            cv.labelWidth = std::max(cv.labelWidth, detail::StripLen(cv.levelText[l], cv.fmtLen));
            cv.maxRawLen = std::max(cv.maxRawLen, cv.levelValues[l].rawLen);
          }
        }
        break;
    }
  }
}

// Columns of every effect, counted in 64 bits and checked against the memory limit before any
// name, label or design row is made; then each effect's first column. Returns kRgiReady or
// kRgiTooLarge.
int AssignColumns(LevContext* ctx) {
  LevModel* m = ctx->model;
  std::vector<std::int64_t> cols(static_cast<std::size_t>(std::max(m->nEffect, 0)));
  for (int e = 0; e < m->nEffect; ++e) cols[static_cast<std::size_t>(e)] = zlevEffectColumns(m, &m->effects[e]);
  if (detail::CheckModelMemory(ctx, cols.data()) != 0) return kRgiTooLarge;
  m->nParm = 0;
  for (int e = 0; e < m->nEffect; ++e) {
    LevEffect& ef = m->effects[e];
    ef.firstCol = m->nParm;
    ef.nCols = zlevedf(m, &ef);
    m->nParm += ef.nCols;
  }
  return kRgiReady;
}

}  // namespace

int zlevrgi(LevContext* ctx) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  PrepareLevelization(ctx);

  bool needPass = false;
  for (int i = 0; i < m->nClass; ++i) needPass |= m->classVars[i].nLevels == 0;
  for (int j = 0; j < m->nCont; ++j) needPass |= m->contVars[j].status == kContUnseen;
  if (needPass) {
    if (const int rc = LevelizationPass(ctx); rc != kRgiReady) return rc;
  }

  if ((m->flags2 & kKeepMissing) == 0) {
    for (int i = 0; i < m->nClass; ++i)
      if (m->classVars[i].var != nullptr && m->classVars[i].nLevels == 0) return kRgiNoLevels;
    for (int j = 0; j < m->nCont; ++j)
      if (m->contVars[j].var != nullptr && IsMissing(m->contVars[j].centre)) return kRgiNoLevels;
  }

  AllocScoringBuffers(ctx, pool);
  ctx->fetchFormatted = 1;
  if ((m->flags & kFullRank) == 0) CountLevelCombinations(ctx);
  SetLabelWidths(m);

  if (zlevefti(ctx) != 0) return kRgiEftFailed;
  if (const int rc = AssignColumns(ctx); rc != kRgiReady) return rc;

  if ((m->flags & kNoNames) == 0) {
    zlevLevelsAll(ctx, 0, nullptr);
    zlevParmName(ctx);
    if ((m->nClass > 0 || m->nEftVar > 0) && !m->keepNames) zlevUniqueNames(m, pool);
  }
  if (ctx->fitY == nullptr) ctx->fitY = Alloc<double>(pool, static_cast<std::size_t>(std::max(ctx->nResp, 1)));
  return kRgiReady;
}

}  // namespace kav::lev
