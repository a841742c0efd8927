// Design rows: scoring set-up (zlevseci), per-observation values, levels and status (zlevrgd),
// the row itself (zlevrgx) with class coding under every parameterization, crossing, nesting
// and multimember/collection effect variables; column counts (zlevedf) and the combination
// lookup (zlevwel). The per-observation path allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/text.h"
#include "numeric/missing.h"

namespace kav::lev {

using detail::Alloc;
using detail::IsOn;

namespace {

// Gives the type name shown in the not-built message; any value outside the five listed types is
// reported as "unknown".
const char* EftTypeName(int type) {
  switch (type) {
    case kEftSpline: return "spline";
    case kEftPolynomial: return "polynomial";
    case kEftLag: return "lag";
    case kEftMultimember: return "multimember";
    case kEftCollection: return "collection";
    default: return "unknown";
  }
}

// Accepts the closed range from kEftMultimember to kEftLag, so it depends on the type constants
// being numbered contiguously with those two at the ends.
bool KnownType(int type) { return type >= kEftMultimember && type <= kEftLag; }

// Raises the model's highestLevel to at least 1012 and never lowers it, then logs the term's type
// and name; a null name is logged as an empty view.
void LogNotBuilt(LevModel* m, const LevEftVar& ev) {
  m->highestLevel = std::max(m->highestLevel, 1012);
  host::xpmlog(kCatLev, kMsgTermNotBuilt, EftTypeName(ev.type),
               std::string_view(ev.name != nullptr ? ev.name : "", ev.name != nullptr ? static_cast<std::size_t>(ev.nameLen) : 0));
}

// Resolved reference index of a class variable (levelization leaves an index; a stored model
// may still carry a first/last request).
inline int RefIndex(const LevClassVar& cv) {
  // A refLevel already in [0, nLevels) is used as is; any other value means first (kRefFirst,
  // giving 0) or otherwise the last level. For example, with 3 levels and an unresolved last
  // request, the result is 2.
  const int n = cv.nLevels;
  if (cv.refLevel >= 0 && cv.refLevel < n) return cv.refLevel;
  return cv.refLevel == kRefFirst ? 0 : n - 1;
}

// Without a data set this reports -1; otherwise it returns whatever rewindGroup returns.
int DefaultGetInit(LevContext* ctx) {
  if (ctx->io == nullptr || ctx->io->data == nullptr) return -1;
  return host::Ops().rewindGroup(ctx->io->data);
}

// Returns 0 when there is no data set, as if no observation followed.
int DefaultGetNext(LevContext* ctx) {
  if (ctx->io == nullptr || ctx->io->data == nullptr) return 0;
  return host::Ops().nextObs(ctx->io->data);
}

// A character variable only yields presence: missing when its text has zero stripped length
// (blank), else 0.0. Responses, weight and frequency of character type therefore carry no numeric
// value.
double FetchNumber(host::DataSet* ds, const VarDesc* v) {
  if (v->type == kVarCharacter) {
    const char* t = nullptr;
    int len = 0;
    host::Ops().textValue(ds, v->number, &t, &len);
    return detail::StripLen(t, len) == 0 ? MissingValue() : 0.0;
  }
  return host::Ops().numValue(ds, v->number);
}

// Reads the selector letters in order: 'z' continuous and special values, 'c' class texts, 'y'
// responses, 'w' weight, 'f' frequency. Other letters are ignored. zlevrgd passes "zcywf". Returns
// -1 without a data set and 0 otherwise.
int DefaultGetVals(LevContext* ctx, const char* selector, double* y, double* w, double* f) {
  LevModel* m = ctx->model;
  host::DataSet* ds = ctx->io != nullptr ? ctx->io->data : nullptr;
  if (ds == nullptr) return -1;
  const auto& ops = host::Ops();
  for (const char* s = selector; *s != '\0'; ++s) {
    switch (*s) {
      case 'z':
        for (int j = 0; j < m->nCont; ++j) {
          const VarDesc* v = m->contVars[j].var;
          // Continuous variables switched off in the used record are skipped, so their contVal
          // keeps whatever the previous observation left there.
          if (v == nullptr || !IsOn(m, m->used ? m->used->cont : nullptr, j)) continue;
          ctx->contVal[j] = ops.numValue(ds, v->number);
        }
        for (auto& sp : ctx->special)
          if (sp.var != nullptr) sp.value = FetchNumber(ds, sp.var);
        break;
      case 'c':
        for (int i = 0; i < m->nClass; ++i) {
          LevClassVar& cv = m->classVars[i];
          if (cv.var == nullptr || !IsOn(m, m->used ? m->used->cls : nullptr, i)) continue;
          // The destination holds fmtLen bytes plus one (AllocScoringBuffers); exactly width bytes
          // are filled here and no terminator is written, matching the fixed-length level texts
          // that zlevlwh compares against.
          char* dst = ctx->fmtVal[i];
          const int width = cv.fmtLen;
          int len;
          // zlevseci sets fetchFormatted, so during scoring every class value goes through the
          // host's formatting.
          if (ctx->fetchFormatted) {
            // The host writes at most `width` bytes: the value is cut to the formatted length.
            len = ops.formattedValue(ds, cv.var->number, dst, width);
          } else if (cv.var->type == kVarCharacter) {
            const char* t = nullptr;
            ops.textValue(ds, cv.var->number, &t, &len);
            // Clamped so the memcpy cannot run past the width-byte buffer when the raw text is
            // longer.
            len = std::clamp(len, 0, width);
            if (len > 0) std::memcpy(dst, t, static_cast<std::size_t>(len));
          } else {
            // Without host formatting, numeric class values are written with BEST at width 12, cut
            // to the variable's width.
            len = ops.formatNumber("BEST", 4, 12, 0, ops.numValue(ds, cv.var->number), dst, width);
          }
          // Pads with blanks to the full width; for example, width 8 and a 3-byte value give 5
          // trailing blanks.
          len = std::clamp(len, 0, width);
          if (len < width) std::memset(dst + len, ' ', static_cast<std::size_t>(width - len));
        }
        break;
      case 'y':
        for (int r = 0; r < ctx->nResp; ++r) {
          LevVarSlot& slot = ctx->resp[r];
          // A response with no variable becomes missing, which later sets kObsRespMissing in
          // zlevrgd.
          slot.value = slot.var != nullptr ? FetchNumber(ds, slot.var) : MissingValue();
          if (y != nullptr) y[r] = slot.value;
        }
        break;
      case 'w':
        if (ctx->weight.var != nullptr) ctx->weight.value = FetchNumber(ds, ctx->weight.var);
        // The caller's w receives a missing value when no weight variable exists, rather than
        // keeping a stale value.
        if (w != nullptr) *w = ctx->weight.var != nullptr ? ctx->weight.value : MissingValue();
        break;
      case 'f': {
        // The model's frequency variable takes precedence over the one in the context.
        const VarDesc* fv = m->freqVar != nullptr ? m->freqVar : ctx->freq.var;
        if (fv != nullptr) ctx->freq.value = FetchNumber(ds, fv);
        if (f != nullptr) *f = fv != nullptr ? ctx->freq.value : MissingValue();
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

// Runs the whole per-observation pass just to fill the responses; the status bits are returned to
// the fitting code unchanged.
int FitGetYHook(LevContext* ctx, double* out) { return zlevrgd(ctx, out, nullptr, nullptr); }
int FitGetWHook(LevContext* ctx, double* out) { return zlevrgd(ctx, nullptr, out, nullptr); }

}  // namespace

// Coding of class variable cv at level l with value s into its nLevels-1 columns.
void detail::CodeLevel(const LevClassVar& cv, int l, double s, double* dst) {
  // Writes exactly nLevels-1 columns. A single-level variable or an out-of-range level writes
  // nothing, so callers must zero dst beforehand.
  const int n = cv.nLevels;
  const int m = n - 1;
  if (m <= 0 || l < 0 || l >= n) return;
  switch (cv.param) {
    case kParamEffect:
    case kParamReference: {
      // Levels before the reference use column l, levels after it use column l-1, and the
      // reference row is all -s (effect) or all 0 (reference). For example, with 4 levels and
      // reference 1: level 0 gives {s,0,0}, level 3 gives {0,0,s}, and level 1 under effect coding
      // gives {-s,-s,-s}.
      const int r = RefIndex(cv);
      if (l < r) dst[l] = s;
      else if (l > r) dst[l - 1] = s;
      else if (cv.param == kParamEffect) for (int k = 0; k < m; ++k) dst[k] = -s;
      else for (int k = 0; k < m; ++k) dst[k] = 0;
      break;
    }
    case kParamPolynomial: {
      // x is the 1-based level position for character variables and the level's numeric value
      // otherwise; the columns are s*x, s*x^2, …, s*x^m. For example, x=2 and m=3 give 2s, 4s, 8s.
      // A missing or zero x gives a zero row.
      double x = (cv.var != nullptr && cv.var->type == kVarCharacter) ? l + 1.0 : cv.levelValues[l].num;
      if (IsMissing(x)) x = 0;
      if (x == 0) {
        for (int k = 0; k < m; ++k) dst[k] = 0;
      } else {
        double p = 1;
        for (int k = 0; k < m; ++k) dst[k] = s * (p *= x);
      }
      break;
    }
    case kParamOrdinal:
      // The first l columns get s. For example, 4 levels at level 2 give {s, s, 0}.
      for (int k = 0; k < m; ++k) dst[k] = k < l ? s : 0.0;
      break;
    case kParamStep: {
      // h = s*sqrt(1.5*n/(n*n-1)) with n the level count; columns before l get h and the rest -h.
      // For example, n=3 gives h=0.75s, so level 1 codes as {0.75s, -0.75s}.
      const double nd = m + 1.0;
      const double h = s * std::sqrt(1.5 * nd / (nd * nd - 1.0));
      for (int k = 0; k < m; ++k) dst[k] = k < l ? h : -h;
      break;
    }
    default: {  // orthogonal codes: s times row l of the coding matrix
      // The coding matrix is read row-major with nLevels-1 columns per row; without a matrix the
      // columns stay zero.
      if (cv.codingMatrix == nullptr) {
        for (int k = 0; k < m; ++k) dst[k] = 0;
      } else {
        const double* rowc = cv.codingMatrix + static_cast<std::size_t>(l) * static_cast<std::size_t>(m);
        for (int k = 0; k < m; ++k) dst[k] = s * rowc[k];
      }
      break;
    }
  }
}

namespace {

using detail::CodeLevel;

// Class part of effect e into dst (zeroed beforehand).
void WriteClassPart(LevContext* ctx, int e, double* dst) {
  // In less-than-full-rank mode the class part is a single indicator, placed at the combination
  // index that zlevrgd stored; an index of -1 or nCombos (no match) leaves the part all zero.
  LevModel* m = ctx->model;
  const LevEffect& ef = m->effects[e];
  const double s = m->effVal[e].value;
  if ((m->flags & kFullRank) == 0) {
    const std::int64_t idx = m->effVal[e].comboIndex;
    if (idx >= 0 && idx < ef.nCols) dst[idx] = s;
    return;
  }
  const std::int32_t* lev = ctx->levelIdx;
  // Nested members form a mixed-radix index with the first nested member most significant. For
  // example, with nested level counts 3 and 4 at levels 1 and 2, u = 1*4+2 = 6. Any unknown nested
  // level leaves the part zero.
  std::int64_t u = 0;
  for (int k = 0; k < ef.nNested; ++k) {
    const int c = ef.nestedList[k];
    if (lev[c] < 0) return;
    u = u * m->classVars[c].nLevels + lev[c];
  }
  if (ef.nCrossed == 0) {
    dst[u] = s;
    return;
  }
  // Effect 0 in a model without intercept keeps every level of its first crossed member. B, the
  // columns per nested cell, must agree with ClassColumns, or the offset u*B would land in the
  // wrong block.
  const bool allLevels = (m->flags & kNoIntercept) != 0 && e == 0;
  std::int64_t B = 1;
  for (int k = 0; k < ef.nCrossed; ++k) {
    const int nl = m->classVars[ef.crossedList[k]].nLevels;
    B *= (k == 0 && allLevels) ? nl : nl - 1;
  }
  // B is 0 when a crossed member has a single level and contributes no coding columns, so nothing
  // is written.
  if (B == 0) return;
  for (int k = 0; k < ef.nCrossed; ++k)
    if (lev[ef.crossedList[k]] < 0) return;
  dst += u * B;
  const LevClassVar& first = m->classVars[ef.crossedList[0]];
  std::int64_t q;
  if (allLevels) {
    dst[lev[ef.crossedList[0]]] = s;
    q = first.nLevels;
  } else {
    CodeLevel(first, lev[ef.crossedList[0]], s, dst);
    q = first.nLevels - 1;
  }
  // Later crossed members expand the row in place: existing column i becomes nj columns at i*nj+c.
  // Walking i and c downward reads dst[i] before any write can overwrite it. For example, {a,b}
  // crossed with {t0,t1,t2} gives a*t0, a*t1, a*t2, b*t0, …, so earlier members are the slower
  // index. The scratch buffer must hold nj values (maxLevels).
  double* t = ctx->scratch;
  for (int k = 1; k < ef.nCrossed; ++k) {
    const LevClassVar& cv = m->classVars[ef.crossedList[k]];
    const int nj = cv.nLevels - 1;
    std::fill(t, t + std::max(nj, 0), 0.0);
    CodeLevel(cv, lev[ef.crossedList[k]], 1.0, t);
    for (std::int64_t i = q - 1; i >= 0; --i)
      for (int c = nj - 1; c >= 0; --c) dst[i * nj + c] = dst[i] * t[c];
    q *= nj;
  }
}

// Columns of one effect variable for the current observation. Returns 0, or kSeciNotBuilt.
int EftVarCols(LevContext* ctx, int v) {
  // computed caches the columns for one row; zlevrgx clears every flag before a row. An alias
  // computes its target and marks itself done, and its values are later read from the target's
  // buffer. An alias naming itself falls through to its own computation.
  LevModel* m = ctx->model;
  LevEftVar& ev = m->eftVars[v];
  if (ev.computed) return 0;
  if (ev.isAlias && ev.aliasOf >= 0 && ev.aliasOf != v) {
    const int rc = EftVarCols(ctx, ev.aliasOf);
    ev.computed = 1;
    return rc;
  }
  const std::int32_t* lev = ctx->levelIdx;
  switch (ev.type) {
    case kEftMultimember: {
      // Each member with a known level adds its weight to the column of its level text: the
      // continuous member at the same position, or 1. Members sharing a text accumulate. For
      // example, unweighted members at A, B, A give A=2 and B=1; normalized, they give 2/3 and
      // 1/3.
      std::fill(ev.colVal, ev.colVal + ev.bufLen, 0.0);
      const bool weighted = ev.nContMembers > 0;
      double sum = 0;
      for (int u = 0; u < ev.nClassMembers; ++u) {
        const int l = lev[ev.classMembers[u]];
        if (l < 0) continue;
        const double wt = weighted ? ctx->contVal[ev.contMembers[u]] : 1.0;
        ev.colVal[ev.levelToCol[u][l]] += wt;
        sum += wt;
      }
      ev.weightSum = sum;
      if (ev.normalizeWeights && sum != 0) {
        // A missing sum, or one within the tolerance of zero, gives an all-zero row instead of a
        // division.
        if (!IsMissing(sum) && std::fabs(sum) > 1.110223024625157e-12) {
          for (int c = 0; c < ev.bufLen; ++c) ev.colVal[c] /= sum;
        } else {
          std::fill(ev.colVal, ev.colVal + ev.bufLen, 0.0);
        }
      }
      break;
    }
    case kEftCollection: {
      // The layout is continuous members first, then each class member's block: nLevels-1 coded
      // columns in full rank, otherwise nLevels indicators. An unknown level leaves its block
      // zero, but d still advances so later members keep their positions. This must match the
      // count in zlevefti.
      std::fill(ev.colVal, ev.colVal + ev.bufLen, 0.0);
      double* d = ev.colVal;
      for (int k = 0; k < ev.nContMembers; ++k) *d++ = ctx->contVal[ev.contMembers[k]];
      const bool full = (m->flags & kFullRank) != 0;
      for (int k = 0; k < ev.nClassMembers; ++k) {
        const LevClassVar& cv = m->classVars[ev.classMembers[k]];
        const int l = lev[ev.classMembers[k]];
        if (full) {
          if (l >= 0) CodeLevel(cv, l, 1.0, d);
          d += std::max(cv.nLevels - 1, 0);
        } else {
          if (l >= 0 && l < cv.nLevels) d[l] = 1.0;
          d += cv.nLevels;
        }
      }
      break;
    }
    default:
      // On failure computed stays 0, and zlevrgx turns the whole row into missing values.
      if (const int rc = detail::ConstructedCols(ctx, ev); rc != 0) return rc;
      break;
  }
  ev.computed = 1;
  return 0;
}

// An alias owns no column values of its own; its target's buffer is returned instead.
const double* EftVarValues(const LevModel* m, int v) {
  const LevEftVar& ev = m->eftVars[v];
  if (ev.isAlias && ev.aliasOf >= 0) return m->eftVars[ev.aliasOf].colVal;
  return ev.colVal;
}

// Marks the class variables whose unknown level makes a full-rank row untrustworthy: members
// of an effect, of an effect variable, of a lag term, or responses.
void EnsureUsedRecord(LevContext* ctx) {
  // Built once, on the first unknown level met in full rank, and reused afterwards. Effects,
  // effect variables and continuous variables are all marked '1'; class variables stay '0' unless
  // an effect, effect variable, lag control or response refers to them. The record is allocated
  // from ctx->io's pool, so io must already exist (zlevseci creates it).
  LevModel* m = ctx->model;
  if (m->used != nullptr) return;
  host::Pool* pool = ctx->io->pool;
  LevUsed* u = Alloc<LevUsed>(pool, 1);
  u->sw = '0';
  u->effects = Alloc<char>(pool, static_cast<std::size_t>(m->nEffect) + 1);
  u->eftVars = Alloc<char>(pool, static_cast<std::size_t>(m->nEftVar) + 1);
  u->cont = Alloc<char>(pool, static_cast<std::size_t>(m->nCont) + 1);
  u->cls = Alloc<char>(pool, static_cast<std::size_t>(m->nClass) + 1);
  std::memset(u->effects, '1', static_cast<std::size_t>(m->nEffect));
  std::memset(u->eftVars, '1', static_cast<std::size_t>(m->nEftVar));
  std::memset(u->cont, '1', static_cast<std::size_t>(m->nCont));
  std::memset(u->cls, '0', static_cast<std::size_t>(m->nClass));
  for (int e = 0; e < m->nEffect; ++e) {
    const LevEffect& ef = m->effects[e];
    for (int k = 0; k < ef.nCrossed; ++k) u->cls[ef.crossedList[k]] = '1';
    for (int k = 0; k < ef.nNested; ++k) u->cls[ef.nestedList[k]] = '1';
  }
  for (int v = 0; v < m->nEftVar; ++v) {
    const LevEftVar& ev = m->eftVars[v];
    for (int k = 0; k < ev.nClassMembers; ++k) u->cls[ev.classMembers[k]] = '1';
    if (ev.lag != nullptr) {
      const LagControl& lc = *ev.lag;
      for (int k = 0; k < lc.nSubjectVars; ++k) u->cls[lc.subjectVars[k]] = '1';
      if (lc.timeVar >= 0) u->cls[lc.timeVar] = '1';
      if (lc.laggedVar >= 0) u->cls[lc.laggedVar] = '1';
    }
  }
  // A class variable is matched to a response by variable number, so a class variable that is also
  // a response counts as used.
  for (int r = 0; r < ctx->nResp; ++r) {
    if (ctx->resp[r].var == nullptr) continue;
    for (int i = 0; i < m->nClass; ++i)
      if (m->classVars[i].var != nullptr && m->classVars[i].var->number == ctx->resp[r].var->number) u->cls[i] = '1';
  }
  m->used = u;
}

}  // namespace

// Prepares a context for scoring. It creates the io record when absent and falls back to io's pool
// when pool is null. Any effect variable of unrecognised type is logged and returns kSeciNotBuilt
// before anything else is allocated.
int zlevseci(LevContext* ctx, host::Pool* pool, int ignored) {
  (void)ignored;
  LevModel* m = ctx->model;
  if (m == nullptr) return kSeciNoModel;
  if (ctx->io == nullptr) {
    ctx->io = Alloc<LevIo>(pool, 1);
    ctx->io->pool = pool;
  }
  if (pool == nullptr) pool = ctx->io->pool;
  for (int v = 0; v < m->nEftVar; ++v) {
    if (!KnownType(m->eftVars[v].type)) {
      LogNotBuilt(m, m->eftVars[v]);
      return kSeciNotBuilt;
    }
  }
  ctx->fetchFormatted = 1;
  AllocScoringBuffers(ctx, pool);
  InstallDefaultHooks(ctx);
  return kSeciReady;
}

// Allocates only buffers that are still null, so repeated calls keep existing ones. levelIdx must
// exist before FindYonClass, which stores pointers into it.
void AllocScoringBuffers(LevContext* ctx, host::Pool* pool) {
  LevModel* m = ctx->model;
  if (ctx->contVal == nullptr) ctx->contVal = Alloc<double>(pool, static_cast<std::size_t>(m->nCont));
  if (ctx->rawVal == nullptr) ctx->rawVal = Alloc<double>(pool, static_cast<std::size_t>(m->nCont));
  if (ctx->levelIdx == nullptr) ctx->levelIdx = Alloc<std::int32_t>(pool, static_cast<std::size_t>(m->nClass));
  if (ctx->fmtVal == nullptr) {
    ctx->fmtVal = Alloc<char*>(pool, static_cast<std::size_t>(m->nClass));
    for (int i = 0; i < m->nClass; ++i)
      ctx->fmtVal[i] = Alloc<char>(pool, static_cast<std::size_t>(std::max(m->classVars[i].fmtLen, 1)) + 1);
  }
  // respLevel holds one pointer per response, each aimed into levelIdx or null.
  if (ctx->respLevel == nullptr) ctx->respLevel = Alloc<std::int32_t*>(pool, static_cast<std::size_t>(ctx->nResp));
  FindYonClass(ctx);
  int maxL = 1;
  for (int i = 0; i < m->nClass; ++i) maxL = std::max(maxL, m->classVars[i].nLevels);
  // The scratch row grows when any class variable has more levels than before; WriteClassPart
  // writes up to nLevels-1 values into it. For example, a variable with 7 levels needs 6 values,
  // and the buffer is sized 7.
  if (ctx->scratch == nullptr || maxL > ctx->maxLevels) {
    ctx->maxLevels = maxL;
    ctx->scratch = Alloc<double>(pool, static_cast<std::size_t>(maxL));
  }
  if (m->effVal == nullptr) m->effVal = Alloc<LevEffVal>(pool, static_cast<std::size_t>(m->nEffect));
  for (int v = 0; v < m->nEftVar; ++v) {
    LevEftVar& ev = m->eftVars[v];
    if (ev.colVal == nullptr && ev.bufLen > 0) ev.colVal = Alloc<double>(pool, static_cast<std::size_t>(ev.bufLen));
    // Work rows of spline and polynomial columns (a stored model brings only its controls).
    if (ev.spline != nullptr && ev.spline->basisWork == nullptr)
      ev.spline->basisWork = Alloc<double>(pool, static_cast<std::size_t>(std::max(ev.spline->degree, 0)) + 1);
    if (ev.spline != nullptr && ev.spline->bsplineWork == nullptr)
      ev.spline->bsplineWork = Alloc<double>(pool, static_cast<std::size_t>(std::max(2 * ev.spline->degree, 1)));
    if (ev.poly != nullptr && ev.poly->work == nullptr)
      ev.poly->work = Alloc<double>(pool, static_cast<std::size_t>(std::max(ev.nContMembers, 1)));
  }
}

// For each response, points at the levelIdx entry of the first class variable with the same
// variable number, or null. zlevrgd detects response class variables by comparing these pointers.
void FindYonClass(LevContext* ctx) {
  const LevModel* m = ctx->model;
  if (ctx->respLevel == nullptr) return;
  for (int r = 0; r < ctx->nResp; ++r) {
    ctx->respLevel[r] = nullptr;
    const VarDesc* rv = ctx->resp[r].var;
    if (rv == nullptr) continue;
    for (int i = 0; i < m->nClass; ++i) {
      if (m->classVars[i].var != nullptr && m->classVars[i].var->number == rv->number) {
        ctx->respLevel[r] = &ctx->levelIdx[i];
        break;
      }
    }
  }
}

// Installs the default hooks (used by the driver before its passes).
void InstallDefaultHooks(LevContext* ctx) {
  // Only empty hooks are filled, so hooks a caller installed beforehand survive.
  if (ctx->GetVals == nullptr) ctx->GetVals = DefaultGetVals;
  if (ctx->GetInit == nullptr) ctx->GetInit = DefaultGetInit;
  if (ctx->GetNext == nullptr) ctx->GetNext = DefaultGetNext;
  if (ctx->FitGetY == nullptr) ctx->FitGetY = FitGetYHook;
  if (ctx->FitGetW == nullptr) ctx->FitGetW = FitGetWHook;
}

// Returns the row of the effect's combination table that matches the current levels, nCombos when
// none matches, 0 for an effect without class members, or nCombos itself when that count is not
// positive. Rows must be sorted ascending by nested levels, then crossed levels, although each row
// stores crossed before nested.
std::int32_t zlevwel(const LevEffect* ef, const std::int32_t* levelIdx) {
  if (ef->nClassIn == 0) return 0;
  const int nc = ef->nCombos;
  if (nc <= 0) return nc;
  // Key: nested levels then crossed levels; rows hold crossed then nested.
  const auto cmpRow = [&](int r) {  // sign of (row - key)
    const std::int32_t* row = ef->combos + static_cast<std::size_t>(r) * static_cast<std::size_t>(ef->nClassIn);
    for (int k = 0; k < ef->nNested; ++k) {
      const std::int32_t a = row[ef->nCrossed + k], b = levelIdx[ef->nestedList[k]];
      if (a != b) return a < b ? -1 : 1;
    }
    for (int k = 0; k < ef->nCrossed; ++k) {
      const std::int32_t a = row[k], b = levelIdx[ef->crossedList[k]];
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  };
  // Testing both end rows first means any match left lies strictly between lo and hi, which is the
  // loop's invariant. For example, with nCombos 1 and no match, the loop never runs and 1 is
  // returned.
  if (cmpRow(nc - 1) == 0) return nc - 1;
  if (cmpRow(0) == 0) return 0;
  int lo = 0, hi = nc - 1;
  while (lo < hi - 1) {
    const int mid = (lo + hi) / 2;
    const int c = cmpRow(mid);
    if (c < 0) lo = mid;
    else if (c > 0) hi = mid;
    else return mid;
  }
  return nc;
}

// Returns 1 when every effect variable in the effect can be evaluated for this observation. Once
// kObsEffectFailed is in status it returns 0 without checking. A failure adds kObsExplMissing and
// kObsEffectFailed to status. allMissing is reset on each call.
int zlevCheckEftEXMISS(std::int32_t* status, LevContext* ctx, LevModel* m, LevEffect* ef) {
  if (*status & kObsEffectFailed) return 0;
  ef->allMissing = 0;
  const std::int32_t* lev = ctx->levelIdx;
  const double* x = ctx->contVal;
  bool ok = true;
  for (int k = 0; k < ef->nEftIn && ok; ++k) {
    const LevEftVar& ev = m->eftVars[ef->eftList[k]];
    switch (ev.type) {
      // A missing weight on a known member fails the check. With no known member, the check passes
      // only if allowAllMissing is set, which flags the status. A normalized term also fails when
      // its weight sum is zero or missing.
      case kEftMultimember: {
        const bool weighted = ev.nContMembers > 0;
        bool anyKnown = false;
        double sum = 0;
        for (int u = 0; u < ev.nClassMembers && ok; ++u) {
          if (lev[ev.classMembers[u]] < 0) continue;
          anyKnown = true;
          const double wt = weighted ? x[ev.contMembers[u]] : 1.0;
          if (IsMissing(wt)) ok = false;
          sum += wt;
        }
        if (!ok) break;
        if (anyKnown) {
          if (ev.normalizeWeights && (sum == 0 || IsMissing(sum))) ok = false;
        } else if (ev.allowAllMissing) {
          *status |= kObsAllMissingOk;
          ef->allMissing = 1;
        } else {
          ok = false;
        }
        break;
      }
      case kEftCollection:
        for (int u = 0; u < ev.nClassMembers && ok; ++u)
          if (lev[ev.classMembers[u]] < 0) ok = false;
        for (int u = 0; u < ev.nContMembers && ok; ++u)
          if (IsMissing(x[ev.contMembers[u]])) ok = false;
        break;
      case kEftLag:
        // A lag term fails only when the model has lag terms and there is no lag control or its
        // current level is -1.
        if (m->hasLagTerms && (ev.lag == nullptr || ev.lag->current == -1)) ok = false;
        break;
      default:
        // Other constructed terms depend only on their continuous members being present.
        for (int u = 0; u < ev.nContMembers && ok; ++u)
          if (IsMissing(x[ev.contMembers[u]])) ok = false;
        break;
    }
  }
  if (!ok) {
    *status |= kObsExplMissing | kObsEffectFailed;
    return 0;
  }
  return 1;
}

// Runs the per-observation pass and returns status bits; 0 means the row is usable. The order
// matters: values, then levels, then lag levels, then the relaxation in step 4. Continuous missing
// values are found only after that step, so the relaxation never clears them.
int zlevrgd(LevContext* ctx, double* y, double* w, double* f) {
  LevModel* m = ctx->model;
  const LevUsed* sel = m->used;
  std::int32_t st = 0;

  // 1. Values.
  ctx->GetVals(ctx, "zcywf", y, w, f);

  // 2. Levels.
  bool unknownUsed = false;
  const bool fullRank = (m->flags & kFullRank) != 0;
  for (int i = 0; i < m->nClass; ++i) {
    LevClassVar& cv = m->classVars[i];
    if (cv.var == nullptr || !IsOn(m, sel ? sel->cls : nullptr, i)) continue;
    // zlevlwh returns the level index, or a negative value for text that matches no level.
    const int l = zlevlwh(ctx->io, &cv, ctx->fmtVal[i]);
    ctx->levelIdx[i] = l;
    if (l >= 0) continue;
    bool isResp = false;
    // Response class variables are recognised by pointer identity with the entries FindYonClass
    // set up.
    for (int r = 0; r < ctx->nResp && !isResp; ++r) isResp = ctx->respLevel != nullptr && ctx->respLevel[r] == &ctx->levelIdx[i];
    if (isResp) {
      st |= kObsRespMissing;
    } else {
      st |= kObsExplMissing | kObsUnknownLevel;
      // Only full rank checks whether the unknown variable belongs to some effect or term. sel is
      // refreshed so the later steps read the new record.
      if (fullRank) {
        EnsureUsedRecord(ctx);
        sel = m->used;
        if (m->used->cls[i] == '1') unknownUsed = true;
      }
    }
  }

  // 3. Lag levels.
  if (m->hasLagTerms) {
    for (int v = 0; v < m->nEftVar; ++v) {
      LevEftVar& ev = m->eftVars[v];
      if (ev.type != kEftLag || ev.lag == nullptr) continue;
      ev.lag->current = zlevLagLevel(ctx, &ev);
      if (ev.lag->current == -1) st |= kObsExplMissing;
    }
  }

  // 4. With effect variables, an unknown value outside every effect does not spoil the row.
  if ((st & kObsExplMissing) && m->nEftVar > 0) {
    bool acceptable = true;
    for (int e = 0; e < m->nEffect && acceptable; ++e) {
      if (!IsOn(m, sel ? sel->effects : nullptr, e)) continue;
      LevEffect& ef = m->effects[e];
      if (ef.nEftIn > 0) {
        std::int32_t tmp = 0;
        if (!zlevCheckEftEXMISS(&tmp, ctx, m, &ef)) acceptable = false;
      }
      for (int k = 0; k < ef.nCrossed && acceptable; ++k)
        if (ctx->levelIdx[ef.crossedList[k]] < 0) acceptable = false;
      for (int k = 0; k < ef.nNested && acceptable; ++k)
        if (ctx->levelIdx[ef.nestedList[k]] < 0) acceptable = false;
    }
    if (acceptable) {
      st &= ~kObsExplMissing;
      unknownUsed = false;
    }
  }

  // 5. Continuous values, standardized.
  const bool standardize = (m->flags & kNoStandardize) == 0;
  for (int j = 0; j < m->nCont; ++j) {
    const LevContVar& cv = m->contVars[j];
    if (cv.var == nullptr || !IsOn(m, sel ? sel->cont : nullptr, j)) continue;
    double& x = ctx->contVal[j];
    if (ctx->rawVal != nullptr) ctx->rawVal[j] = x;
    // A missing value stays missing. Scale > 0 standardizes it; for example, centre 10, scale 2
    // and x 14 give 2. A zero scale maps the value to 0, and a negative scale leaves it unchanged.
    if (IsMissing(x)) {
      st |= kObsExplMissing | kObsContMissing;
    } else if (standardize) {
      if (cv.scale > 0) x = (x - cv.centre) / cv.scale;
      else if (cv.scale == 0) x = 0;
    }
  }

  // 6. Special variables, responses, weight and frequency.
  if (ctx->special[1].var != nullptr && IsMissing(ctx->special[1].value)) st |= kObsExplMissing;
  if (ctx->special[2].var != nullptr && IsMissing(ctx->special[2].value)) st |= kObsRespMissing;
  for (int r = 0; r < ctx->nResp; ++r)
    if (ctx->resp[r].var != nullptr && IsMissing(ctx->resp[r].value)) st |= kObsRespMissing;
  if (ctx->special[0].var != nullptr && IsMissing(ctx->special[0].value)) st |= kObsRespMissing;
  const bool zeroOk = (m->flags2 & kZeroWeightValid) != 0;
  // Missing and negative values are always bad. Zero is bad unless kZeroWeightValid is set; for
  // example, a weight of 0 fails without the flag.
  const auto badWeight = [zeroOk](double v) { return IsMissing(v) || (zeroOk ? v < 0 : v <= 0); };
  if (ctx->weight.var != nullptr && badWeight(ctx->weight.value)) st |= kObsBadWeight;
  if ((m->freqVar != nullptr || ctx->freq.var != nullptr) && badWeight(ctx->freq.value)) st |= kObsBadWeight;

  // 7. Effect values.
  for (int e = 0; e < m->nEffect; ++e) {
    if (!IsOn(m, sel ? sel->effects : nullptr, e)) continue;
    LevEffect& ef = m->effects[e];
    if (ef.nEftIn > 0) zlevCheckEftEXMISS(&st, ctx, m, &ef);
    double v = 1;
    for (int k = 0; k < ef.nContIn; ++k) v *= ctx->contVal[ef.contList[k]];
    if (IsMissing(v)) {
      v = MissingValue();
      st |= kObsEffectFailed;
    }
    m->effVal[e].value = v;
  }

  // 8. Occurring combinations (less-than-full-rank).
  if (!fullRank) {
    for (int e = 0; e < m->nEffect; ++e) {
      if (!IsOn(m, sel ? sel->effects : nullptr, e)) continue;
      const LevEffect& ef = m->effects[e];
      if (ef.nCols > 0) {
        const std::int32_t idx = zlevwel(&ef, ctx->levelIdx);
        m->effVal[e].comboIndex = idx;
        if (idx == ef.nCombos) st |= kObsExplMissing | kObsEffectFailed;
      } else {
        m->effVal[e].comboIndex = -1;
      }
    }
  }

  // 9.
  if (unknownUsed) st |= kObsEffectFailed;
  return st;
}

// Builds the nParm-value design row from contVal and levelIdx, copying in the supplied arrays
// first. effVal values and combination indices are not recomputed here, so zlevrgd must have run
// for the same observation.
int zlevrgx(LevContext* ctx, const double* cont, const std::int32_t* levels, double* row) {
  LevModel* m = ctx->model;
  const LevUsed* sel = m->used;
  if (cont != nullptr && cont != ctx->contVal) {
    std::memcpy(ctx->contVal, cont, static_cast<std::size_t>(m->nCont) * sizeof(double));
    // Values handed in are standardized ones: recover the raw values the spline and
    // polynomial columns are evaluated at.
    const bool standardized = (m->flags & kNoStandardize) == 0;
    for (int j = 0; j < m->nCont && ctx->rawVal != nullptr; ++j) {
      const LevContVar& cv = m->contVars[j];
      const double x = cont[j];
      // Undoes standardization: x*scale+centre. A variable without positive scale maps back to its
      // centre. For example, centre 10, scale 2 and x 2 give 14.
      ctx->rawVal[j] = !standardized || IsMissing(x) ? x : (cv.scale > 0 ? x * cv.scale + cv.centre : cv.centre);
    }
  }
  if (levels != nullptr && levels != ctx->levelIdx)
    std::memcpy(ctx->levelIdx, levels, static_cast<std::size_t>(m->nClass) * sizeof(std::int32_t));

  // Clearing every flag first lets each effect variable, aliases included, be computed once per
  // row.
  for (int v = 0; v < m->nEftVar; ++v) m->eftVars[v].computed = 0;
  for (int v = 0; v < m->nEftVar; ++v) {
    if (!IsOn(m, sel ? sel->eftVars : nullptr, v)) continue;
    if (EftVarCols(ctx, v) != 0) {
      std::fill(row, row + m->nParm, MissingValue());
      return kSeciNotBuilt;
    }
  }

  std::fill(row, row + m->nParm, 0.0);
  for (int e = 0; e < m->nEffect; ++e) {
    if (!IsOn(m, sel ? sel->effects : nullptr, e)) continue;
    const LevEffect& ef = m->effects[e];
    double* dst = row + ef.firstCol;
    std::int64_t g;
    int remaining;
    // An effect with continuous or class members, or with no effect variables, starts from its
    // class part, which carries the effect value and is nClassCols wide. An effect made only of
    // effect variables starts from the last variable's columns, copied as they are.
    if (ef.nContIn > 0 || ef.nClassIn > 0 || ef.nEftIn == 0) {
      WriteClassPart(ctx, e, dst);
      g = ef.nClassCols;
      remaining = ef.nEftIn;
    } else {
      const int last = ef.eftList[ef.nEftIn - 1];
      const LevEftVar& ev = m->eftVars[last];
      std::memcpy(dst, EftVarValues(m, last), static_cast<std::size_t>(ev.nCols) * sizeof(double));
      g = ev.nCols;
      remaining = ef.nEftIn - 1;
    }
    // Cross the remaining effect variables, last first; the effect variable is the slower index.
    for (int k = remaining - 1; k >= 0; --k) {
      const int v = ef.eftList[k];
      const double* val = EftVarValues(m, v);
      const int kc = m->eftVars[v].nCols;
      for (int i = kc - 1; i >= 0; --i)
        for (std::int64_t j = g - 1; j >= 0; --j) dst[i * g + j] = val[i] * dst[j];
      g *= kc;
    }
  }
  return 0;
}

namespace {

// a * b, saturating at 2^62 (a, b >= 0): a crossing of many large variables must not wrap.
std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  // a > cap/b detects overflow before multiplying. For example, 2^40 times 2^30 returns 2^62
  // instead of wrapping.
  constexpr std::int64_t kCap = std::int64_t{1} << 62;
  if (a == 0 || b == 0) return 0;
  return a > kCap / b ? kCap : std::min(a * b, kCap);
}

// The class-part columns of an effect: full rank, the product of the crossed members' coding
// columns (levels - 1; all levels for the first member of effect 0 without intercept) and the
// nested members' levels; less than full rank, the occurring level combinations.
std::int64_t ClassColumns(const LevModel* m, const LevEffect* ef) {
  // The pointer comparison with effects[0] requires ef to point into the model's own array. For
  // example, crossed members with 3 and 4 levels and a nested member with 2 levels give 2*3*2 = 12
  // columns.
  if ((m->flags & kFullRank) == 0) return ef->nCombos;
  const bool allLevels = (m->flags & kNoIntercept) != 0 && ef == &m->effects[0];
  std::int64_t classCols = 1;
  for (int k = 0; k < ef->nCrossed; ++k) {
    const int nl = m->classVars[ef->crossedList[k]].nLevels;
    classCols = SatMul(classCols, (k == 0 && allLevels) ? nl : nl - 1);
  }
  for (int k = 0; k < ef->nNested; ++k) classCols = SatMul(classCols, m->classVars[ef->nestedList[k]].nLevels);
  return classCols;
}

}  // namespace

// The class columns times each effect variable's column count, saturated like the class part.
std::int64_t zlevEffectColumns(const LevModel* m, const LevEffect* ef) {
  std::int64_t cols = ClassColumns(m, ef);
  for (int k = 0; k < ef->nEftIn; ++k) cols = SatMul(cols, m->eftVars[ef->eftList[k]].nCols);
  return cols;
}

int zlevedf(LevModel* m, LevEffect* ef) {
  // Stores the class-part width that zlevrgx advances by and returns the total width; both are
  // clamped to INT32_MAX.
  ef->nClassCols = static_cast<std::int32_t>(std::min<std::int64_t>(ClassColumns(m, ef), INT32_MAX));
  return static_cast<int>(std::min<std::int64_t>(zlevEffectColumns(m, ef), INT32_MAX));
}

// Fixes each effect variable's column count, buffer length and, for multimember terms, the
// level-to-column maps and labels. It needs the class levels and their texts, and must run before
// rows are built. It stops at the first failure, returning SetUpConstructed's code or 3 for an
// unrecognised type.
int zlevefti(LevContext* ctx) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  const bool full = (m->flags & kFullRank) != 0;
  for (int v = 0; v < m->nEftVar; ++v) {
    LevEftVar& ev = m->eftVars[v];
    switch (ev.type) {
      case kEftMultimember: {
        // Columns: the distinct member level texts, blank padded to the widest member, in
        // ascending byte order.
        int width = 1;
        for (int u = 0; u < ev.nClassMembers; ++u) width = std::max(width, m->classVars[ev.classMembers[u]].fmtLen);
        std::vector<std::string> texts;
        for (int u = 0; u < ev.nClassMembers; ++u) {
          const LevClassVar& cv = m->classVars[ev.classMembers[u]];
          for (int l = 0; l < cv.nLevels; ++l) {
            // Each level text is placed with vzmp into a width-byte string that starts blank, so
            // texts of different member lengths compare alike.
            std::string t(static_cast<std::size_t>(width), ' ');
            vzmp(cv.levelText[l], cv.fmtLen, t.data(), width);
            texts.push_back(std::move(t));
          }
        }
        // Sorting and removing duplicates leaves one column per distinct text. For example,
        // members with levels {a,b} and {b,c} give columns a, b, c, and level b of the second
        // member maps to column 1.
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        ev.nCols = static_cast<std::int32_t>(texts.size());
        ev.bufLen = ev.nCols;
        ev.levelToCol = Alloc<std::int32_t*>(pool, static_cast<std::size_t>(ev.nClassMembers));
        for (int u = 0; u < ev.nClassMembers; ++u) {
          const LevClassVar& cv = m->classVars[ev.classMembers[u]];
          ev.levelToCol[u] = Alloc<std::int32_t>(pool, static_cast<std::size_t>(std::max(cv.nLevels, 1)));
          for (int l = 0; l < cv.nLevels; ++l) {
            std::string t(static_cast<std::size_t>(width), ' ');
            vzmp(cv.levelText[l], cv.fmtLen, t.data(), width);
            // Every text was inserted above, so lower_bound lands exactly on its column.
            ev.levelToCol[u][l] = static_cast<std::int32_t>(std::lower_bound(texts.begin(), texts.end(), t) - texts.begin());
          }
        }
        ev.colLabels = Alloc<char*>(pool, texts.size());
        ev.colLabelLen = Alloc<std::int32_t>(pool, texts.size());
        ev.maxLabelLen = 0;
        for (std::size_t c = 0; c < texts.size(); ++c) {
          // Labels are copied at the length StripLen reports, and maxLabelLen tracks the longest.
          const int len = detail::StripLen(texts[c].data(), width);
          ev.colLabels[c] = detail::CopyText(pool, texts[c].data(), static_cast<std::size_t>(len));
          ev.colLabelLen[c] = len;
          ev.maxLabelLen = std::max(ev.maxLabelLen, len);
        }
        break;
      }
      case kEftCollection: {
        int cols = ev.nContMembers;
        for (int u = 0; u < ev.nClassMembers; ++u) {
          const int nl = m->classVars[ev.classMembers[u]].nLevels;
          // This count must match the layout EftVarCols writes: continuous members, then nLevels-1
          // or nLevels columns per class member.
          cols += full ? std::max(nl - 1, 0) : nl;
        }
        ev.nCols = cols;
        ev.bufLen = cols;
        break;
      }
      case kEftSpline:
      case kEftPolynomial:
      case kEftLag:
        // Knots, standardization and lag tables from the data (EFFECT statements), or the
        // stored ones.
        if (const int rc = detail::SetUpConstructed(ctx, v); rc != 0) return rc;
        break;
      default:
        LogNotBuilt(m, ev);
        return 3;
    }
    // A fresh buffer is allocated from the pool on every call, sized to the new column count.
    if (ev.bufLen > 0) ev.colVal = Alloc<double>(pool, static_cast<std::size_t>(ev.bufLen));
  }
  return 0;
}

}  // namespace kav::lev
