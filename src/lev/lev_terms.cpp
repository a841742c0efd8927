// Spline, polynomial and lag effect terms: their per-observation columns, the preparation of
// effect variables made by EFFECT statements from the data (knot placement, polynomial
// standardization and term tables, lag tables), and the lag level of an observation.
//
// Scale: knots are placed in the units of the data (the levelization range min = centre - scale,
// max = centre + scale, percentiles of the raw values) and spline and polynomial columns are
// evaluated at the raw value of the observation (LevContext::rawVal), never at the
// standardized one, so knots and values always share one scale.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"

namespace kav::lev {

using detail::Alloc;

namespace {

constexpr double kTiny = 1.110223024625157e-13;

std::string_view EvName(const LevEftVar& ev) {
  const char* n = ev.primaryName != nullptr ? ev.primaryName : ev.name;
  const int len = ev.primaryName != nullptr ? ev.primaryNameLen : ev.nameLen;
  return n != nullptr ? std::string_view(n, static_cast<std::size_t>(len)) : std::string_view();
}

std::string_view MemberName(const LevModel* m, int contIndex) {
  const VarDesc* v = m->contVars[contIndex].var;
  return v != nullptr && v->name != nullptr ? std::string_view(v->name, static_cast<std::size_t>(v->nameLen)) : std::string_view();
}

// (t)_+^p: t^p for t > 0, else 0 (p = 0 gives 1 for t > 0).
inline double PosPow(double t, int p) {
  if (t <= 0) return 0;
  double r = 1;
  for (int k = 0; k < p; ++k) r *= t;
  return r;
}

// Powers of repeated knots: `first` for a knot different from the previous one, one less than
// the previous knot's power (not below 0) for a repeat.
void KnotPowers(const double* u, int n, int first, std::vector<int>& p) {
  p.assign(static_cast<std::size_t>(n), first);
  for (int l = 1; l < n; ++l)
    if (u[l] == u[l - 1]) p[static_cast<std::size_t>(l)] = std::max(p[static_cast<std::size_t>(l - 1)] - 1, 0);
}

// Observations usable for set-up: every value the model needs is present and the weight valid.
template <typename Fn>
void ForEachUsable(LevContext* ctx, Fn fn) {
  LevModel* m = ctx->model;
  if (ctx->GetInit(ctx) < 0) return;
  const bool hasFreq = m->freqVar != nullptr || ctx->freq.var != nullptr;
  while (ctx->GetNext(ctx) > 0) {
    double y = 0, w = 0, f = 0;
    (void)y;
    (void)w;
    const int st = zlevrgd(ctx, nullptr, nullptr, &f);
    if (st & (kObsExplMissing | kObsUnknownLevel | kObsBadWeight)) continue;
    double freq = 1;
    if (hasFreq) {
      if (IsMissing(f) || f < 1) continue;
      freq = std::floor(f);
    }
    fn(freq);
  }
}

}  // namespace

// Percentile knots over the sorted values x_0 .. x_{N-1}. For fraction q, p = q W and
// j = floor(p + 1.1e-13). Without weights: x_0 when j = 0; the mean of x_{j-1} and x_j when p
// is j (within 1.1e-13); else x_j (indexes past the end read x_{N-1}). With weights the pairs
// are read in order until the running weight exceeds p (reaches j when p is j): the knot is the
// last value read, or, when the running weight is exactly j, its mean with the next value. This
// is the unweighted rule applied to the values replicated by their weights.
std::vector<double> zlevPercentileKnots(const std::vector<double>& x, const std::vector<double>& wt,
                                        const std::vector<double>& fractions) {
  std::vector<double> knots;
  const std::size_t n = x.size();
  if (n == 0) return knots;
  const bool weighted = !wt.empty();
  double W = static_cast<double>(n);
  if (weighted) {
    double s = 0;
    for (double v : wt) s += v;
    if (s != 0) W = s;
  }
  std::size_t next = 0;  // weighted: pairs read so far
  double running = 0;
  for (double q : fractions) {
    const double p = q * W;
    const double j = std::floor(p + kTiny);
    const bool atJ = std::fabs(p - j) <= kTiny;
    if (!weighted) {
      const auto at = [&](double i) { return x[std::min(static_cast<std::size_t>(i), n - 1)]; };
      if (j - 1 < 0) knots.push_back(x[0]);
      else knots.push_back(atJ ? (at(j - 1) + at(j)) / 2 : at(j));
      continue;
    }
    if (atJ) {
      while (next < n && running < j - kTiny) running += wt[next++];
    } else {
      while (next < n && running <= p) running += wt[next++];
    }
    if (next == 0) {
      knots.push_back(x[0]);
      continue;
    }
    const double last = x[next - 1];
    knots.push_back(atJ && j >= 1 && std::fabs(running - j) <= kTiny && next < n ? (last + x[next]) / 2 : last);
  }
  return knots;
}

namespace {

// Interior knots of member j over its data range [mn, mx]: equally spaced (K, or 2^k at a
// multiscale level k), the list itself, range fractions, or percentiles of the sorted values sv
// (weights sw). False after (174, 63) when a listed knot lies outside the range.
bool InteriorKnots(LevEftVar* ev, LevModel* m, int j, double mn, double mx, const std::vector<double>* sv,
                   const std::vector<double>* sw, std::vector<double>& out) {
  const SplineControl& sp = *ev->spline;
  out.clear();
  switch (sp.knotMethod) {
    case kKnotList:
      out.assign(sp.knotValList, sp.knotValList + sp.nKnotsRequested);
      if (!out.empty() && (out.front() < mn || out.back() > mx)) {
        host::xpmlog(kCatEff, kMsgKnotOutside, MemberName(m, ev->contMembers[j]), EvName(*ev));
        m->highestLevel = std::max(m->highestLevel, 112);
        return false;
      }
      return true;
    case kKnotRangeFractions:
      for (int k = 0; k < sp.nKnotsRequested; ++k) out.push_back(mn + sp.knotValList[k] * (mx - mn));
      return true;
    case kKnotPercentiles: {
      std::vector<double> q;
      if (sp.percentileKind == kPercentileCount) {
        for (int k = 1; k <= sp.nKnotsRequested; ++k) q.push_back(static_cast<double>(k) / (sp.nKnotsRequested + 1));
      } else {
        for (int k = 0; k < sp.nPercentiles; ++k) q.push_back(sp.percentiles[k] / 100.0);
      }
      static const std::vector<double> none;
      out = zlevPercentileKnots(sv[j], sw != nullptr ? sw[j] : none, q);
      return true;
    }
    default: {  // equally spaced, multiscale
      const int K = sp.multiLevel != nullptr ? (1 << *sp.multiLevel) : sp.nKnotsRequested;
      for (int k = 1; k <= K; ++k) out.push_back(mn + k * (mx - mn) / (K + 1));
      return true;
    }
  }
}

}  // namespace

int zlevBSplineKnots(LevEftVar* ev, LevModel* m, host::Pool* pool, const std::vector<double>* sv,
                     const std::vector<double>* sw) {
  SplineControl& sp = *ev->spline;
  const int g = sp.degree;
  const int mRight = g >= 2 ? g : 1;
  const int nMem = ev->nContMembers;
  int L = 0;
  for (int j = 0; j < nMem; ++j) {
    const LevContVar& cv = m->contVars[ev->contMembers[j]];
    const double mn = cv.centre - cv.scale, mx = cv.centre + cv.scale;
    if (sp.knotMethod == kKnotListWithBoundary) {
      L = sp.nKnotsRequested;
      if (mn > sp.knotValList[g] || mx < sp.knotValList[L - mRight - 1]) {
        host::xpmlog(kCatEff, kMsgBoundaryListOutside, MemberName(m, ev->contMembers[j]), EvName(*ev));
        m->highestLevel = std::max(m->highestLevel, 112);
        return 1;
      }
      sp.knots[j] = sp.knotValList;
      sp.nKnots[j] = L;
      continue;
    }
    // Outer knots stand outside the data, as listed knots stand within it (174-63).
    for (const auto& [given, what] : {std::pair{sp.lowerBoundary, "LOWERKNOT="}, std::pair{sp.upperBoundary, "UPPERKNOT="}}) {
      const bool lower = what[0] == 'L';
      if (IsMissing(given) || (lower ? given < mn : given > mx)) continue;
      char text[48];
      std::snprintf(text, sizeof text, "%s%.12g", what, given);
      host::xpmlog(kCatEff, kMsgOuterKnotInside, MemberName(m, ev->contMembers[j]), EvName(*ev), text, mn, mx);
      m->highestLevel = std::max(m->highestLevel, 112);
      return 1;
    }
    // Offsets that move the outer knots just outside the data range.
    double u = kTiny;
    if (g >= 12) {
      const double want = -708.3964185322641 / (2.0 * g);
      while (std::log(u) < want) u *= 100;
    }
    double v = u;
    while (!(mn - u < mn)) u *= 10;
    while (!(mx + v > mx)) v *= 10;
    const double lo = mn - u, hi = mx + v;
    std::vector<double> interior;
    if (!InteriorKnots(ev, m, j, mn, mx, sv, sw, interior)) return 1;
    const int h = static_cast<int>(interior.size());
    const double d = (mx - mn) / (h + 1);
    const bool extend = (sp.knotMethod == kKnotEqual || sp.knotMethod == kKnotMultiscale) && !sp.dataBoundary;
    std::vector<double> all;
    if (g > 0) {
      if (!IsMissing(sp.lowerBoundary) && lo > sp.lowerBoundary) {
        const double b = sp.lowerBoundary;
        if (g == 1) all.push_back(b);
        else for (int i = 0; i < g; ++i) all.push_back(b + i * (lo - b) / (g - 1));
      } else if (extend) {
        for (int i = g - 1; i >= 1; --i) all.push_back(mn - i * d);
        all.push_back(lo);
      } else {
        all.insert(all.end(), static_cast<std::size_t>(g), lo);
      }
    }
    all.insert(all.end(), interior.begin(), interior.end());
    if (!IsMissing(sp.upperBoundary) && hi < sp.upperBoundary) {
      const double B = sp.upperBoundary;
      if (g < 2) all.push_back(B);
      else for (int i = 0; i < g; ++i) all.push_back(hi + i * (B - hi) / (g - 1));
    } else if (extend) {
      all.push_back(hi);
      for (int i = 1; i < mRight; ++i) all.push_back(mx + i * d);
    } else {
      all.insert(all.end(), static_cast<std::size_t>(mRight), hi);
    }
    L = static_cast<int>(all.size());
    sp.nKnots[j] = L;
    sp.knots[j] = Alloc<double>(pool, all.size());
    std::copy(all.begin(), all.end(), sp.knots[j]);
  }
  sp.totalKnots = 0;
  for (int j = 0; j < nMem; ++j) sp.totalKnots += sp.nKnots[j];
  sp.colsPerVar = g == 0 ? L : L + 1 - g;
  ev->nCols = sp.colsPerVar * nMem;
  ev->bufLen = ev->nCols;
  sp.basisWork = Alloc<double>(pool, static_cast<std::size_t>(g) + 1);
  sp.bsplineWork = Alloc<double>(pool, static_cast<std::size_t>(std::max(2 * g, 1)));
  return 0;
}

namespace {

// Interior knots of truncated power and restricted cubic splines; 0 or 3.
int PlaceInteriorKnots(LevEftVar* ev, LevModel* m, host::Pool* pool, const std::vector<double>* sv,
                       const std::vector<double>* sw) {
  SplineControl& sp = *ev->spline;
  const int nMem = ev->nContMembers;
  int K = 0;
  for (int j = 0; j < nMem; ++j) {
    const LevContVar& cv = m->contVars[ev->contMembers[j]];
    const double mn = cv.centre - cv.scale, mx = cv.centre + cv.scale;
    std::vector<double> knots;
    if (!InteriorKnots(ev, m, j, mn, mx, sv, sw, knots)) return 3;
    K = static_cast<int>(knots.size());
    if (sp.natural && K >= 3) {
      for (int k = 1; k < K; ++k) {
        if (knots[static_cast<std::size_t>(k)] == knots[static_cast<std::size_t>(k - 1)]) {
          host::xpmlog(kCatEff, kMsgRcsRepeatedKnot, EvName(*ev));
          m->highestLevel = std::max(m->highestLevel, 112);
          return 3;
        }
      }
    }
    sp.nKnots[j] = K;
    sp.knots[j] = Alloc<double>(pool, std::max<std::size_t>(knots.size(), 1));
    std::copy(knots.begin(), knots.end(), sp.knots[j]);
  }
  const int lin = sp.linear;
  if (sp.natural) sp.colsPerVar = std::max(K - 2, 0) + (lin >= kLinearNoConstant ? 1 : 0) + (lin == kLinearFull ? 1 : 0);
  else sp.colsPerVar = K + (lin >= kLinearNoConstant ? sp.degree : 0) + (lin == kLinearFull ? 1 : 0);
  sp.totalKnots = K * nMem;
  ev->nCols = sp.colsPerVar * nMem;
  ev->bufLen = ev->nCols;
  return 0;
}

// Sorted non-missing values (and frequencies, when the model has them) of every member of a
// percentile spline, over the usable observations. Returns false when a member has none.
bool CollectSorted(LevContext* ctx, const LevEftVar& ev, std::vector<std::vector<double>>& vals,
                   std::vector<std::vector<double>>& wts) {
  LevModel* m = ctx->model;
  const bool hasFreq = m->freqVar != nullptr || ctx->freq.var != nullptr;
  const auto n = static_cast<std::size_t>(ev.nContMembers);
  vals.assign(n, {});
  wts.assign(n, {});
  std::vector<std::vector<std::pair<double, double>>> pairs(n);
  ForEachUsable(ctx, [&](double f) {
    for (std::size_t j = 0; j < n; ++j) {
      const double x = ctx->rawVal[ev.contMembers[j]];
      if (!IsMissing(x)) pairs[j].emplace_back(x, f);
    }
  });
  for (std::size_t j = 0; j < n; ++j) {
    std::stable_sort(pairs[j].begin(), pairs[j].end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [x, f] : pairs[j]) {
      vals[j].push_back(x);
      if (hasFreq) wts[j].push_back(f);
    }
    if (vals[j].empty()) {
      host::xpmlog(kCatEff, kMsgPercentileNoData, MemberName(m, ev.contMembers[j]), EvName(ev));
      m->highestLevel = std::max(m->highestLevel, 112);
      return false;
    }
  }
  return true;
}

int SetUpSpline(LevContext* ctx, LevEftVar& ev) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  SplineControl& sp = *ev.spline;
  std::vector<std::vector<double>> vals, wts;
  if (sp.knotMethod == kKnotPercentiles && !CollectSorted(ctx, ev, vals, wts)) return 3;
  const bool weighted = !wts.empty() && !wts[0].empty();
  if (sp.bspline == kBasisBSpline) return zlevBSplineKnots(&ev, m, pool, vals.data(), weighted ? wts.data() : nullptr) == 0 ? 0 : 3;
  return PlaceInteriorKnots(&ev, m, pool, vals.data(), weighted ? wts.data() : nullptr);
}

// Polynomial term tables: terms of degree k + 1 are g_m times the degree-k terms whose leading
// member is at least m, so each degree lists its monomials in lexicographic member order.
void PolyTerms(LevEftVar& ev, host::Pool* pool) {
  PolyControl& pc = *ev.poly;
  const int n = ev.nContMembers, d = std::max(pc.degree, 1);
  pc.termEnd = Alloc<std::int32_t>(pool, static_cast<std::size_t>(d) + 1);
  pc.termStart = Alloc<std::int32_t>(pool, static_cast<std::size_t>(d + 1) * static_cast<std::size_t>(n));
  int pos = 0;
  for (int mIdx = 0; mIdx < n; ++mIdx) pc.termStart[1 * n + mIdx] = pos++;
  pc.termEnd[0] = 0;
  pc.termEnd[1] = pos;
  for (int k = 1; k < d; ++k) {
    for (int mIdx = 0; mIdx < n; ++mIdx) {
      pc.termStart[(k + 1) * n + mIdx] = pos;
      pos += pc.termEnd[k] - pc.termStart[k * n + mIdx];
    }
    pc.termEnd[k + 1] = pos;
  }
  ev.nCols = pos;
  ev.bufLen = pos;
  pc.work = Alloc<double>(pool, static_cast<std::size_t>(std::max(n, 1)));
}

int SetUpPoly(LevContext* ctx, LevEftVar& ev) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  PolyControl& pc = *ev.poly;
  const auto n = static_cast<std::size_t>(ev.nContMembers);
  if (pc.means == nullptr) pc.means = Alloc<double>(pool, std::max<std::size_t>(n, 1));
  if (pc.scales == nullptr) pc.scales = Alloc<double>(pool, std::max<std::size_t>(n, 1));
  for (std::size_t j = 0; j < n; ++j) pc.scales[j] = 1;
  if (pc.standardize != 0) {
    // Mean and standard deviation (divisor N - 1) over the usable observations, weighted by
    // their frequencies; two passes for accuracy.
    std::vector<double> sum(n, 0.0), ss(n, 0.0);
    double N = 0;
    ForEachUsable(ctx, [&](double f) {
      N += f;
      for (std::size_t j = 0; j < n; ++j) sum[j] += f * ctx->rawVal[ev.contMembers[j]];
    });
    if (N <= 0) {
      host::xpmlog(kCatEff, kMsgPolyNoValues, EvName(ev));
      m->highestLevel = std::max(m->highestLevel, 112);
      return 4;
    }
    for (std::size_t j = 0; j < n; ++j) pc.means[j] = sum[j] / N;
    ForEachUsable(ctx, [&](double f) {
      for (std::size_t j = 0; j < n; ++j) {
        const double dx = ctx->rawVal[ev.contMembers[j]] - pc.means[j];
        ss[j] += f * dx * dx;
      }
    });
    for (std::size_t j = 0; j < n; ++j) {
      const double sd = N > 1 ? std::sqrt(ss[j] / (N - 1)) : 0.0;
      if ((pc.standardize & 2) && !(sd > 0)) {
        host::xpmlog(kCatEff, kMsgPolyScaleZero, EvName(ev), MemberName(m, ev.contMembers[j]));
        m->highestLevel = std::max(m->highestLevel, 112);
        return 4;
      }
      pc.scales[j] = sd;
    }
  }
  PolyTerms(ev, pool);
  return 0;
}

int SubjectIndex(const LagControl& lc, const LagSubjectTable& tab, const std::int32_t* lev) {
  if (lc.nSubjectVars == 1) {
    const int s = lev[lc.subjectVars[0]];
    return s >= 0 && s < tab.nSubjects ? s : -1;
  }
  const auto* keys = static_cast<const LagSubjectKeys*>(tab.tree);
  if (keys == nullptr) return -1;
  std::vector<std::int32_t> key(static_cast<std::size_t>(lc.nSubjectVars));
  for (int k = 0; k < lc.nSubjectVars; ++k) {
    key[static_cast<std::size_t>(k)] = lev[lc.subjectVars[k]];
    if (key[static_cast<std::size_t>(k)] < 0) return -1;
  }
  int lo = 0, hi = keys->n - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const std::int32_t* row = keys->rows + static_cast<std::size_t>(mid) * static_cast<std::size_t>(keys->width);
    const int c = std::lexicographical_compare(row, row + keys->width, key.begin(), key.end()) ? -1
                  : std::equal(row, row + keys->width, key.begin())                        ? 0
                                                                                            : 1;
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

// Lag tables from the data: per subject and time level, the lagged variable's level + 1.
int zlevLagDesignCreate(LevContext* ctx, LevEftVar& ev) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  LagControl& lc = *ev.lag;
  const std::int32_t* lev = ctx->levelIdx;
  LagSubjectTable* tab = Alloc<LagSubjectTable>(pool, 1);
  if (lc.nSubjectVars == 1) {
    tab->nSubjects = m->classVars[lc.subjectVars[0]].nLevels;
  } else {
    // zlevLevelizeLagWithin: the occurring subject tuples.
    std::vector<std::vector<std::int32_t>> tuples;
    if (ctx->GetInit(ctx) >= 0) {
      while (ctx->GetNext(ctx) > 0) {
        // Only the levels of the observation are used; a missing or unknown one reads as a
        // negative level and is passed over below, so the observation's flags are not needed.
        (void)zlevrgd(ctx, nullptr, nullptr, nullptr);
        std::vector<std::int32_t> key;
        bool ok = true;
        for (int k = 0; k < lc.nSubjectVars; ++k) {
          key.push_back(lev[lc.subjectVars[k]]);
          ok &= key.back() >= 0;
        }
        if (ok) tuples.push_back(std::move(key));
      }
    }
    std::sort(tuples.begin(), tuples.end());
    tuples.erase(std::unique(tuples.begin(), tuples.end()), tuples.end());
    auto* keys = Alloc<LagSubjectKeys>(pool, 1);
    keys->n = static_cast<std::int32_t>(tuples.size());
    keys->width = lc.nSubjectVars;
    keys->rows = Alloc<std::int32_t>(pool, std::max<std::size_t>(tuples.size(), 1) * static_cast<std::size_t>(lc.nSubjectVars));
    for (std::size_t r = 0; r < tuples.size(); ++r)
      std::copy(tuples[r].begin(), tuples[r].end(), keys->rows + r * static_cast<std::size_t>(lc.nSubjectVars));
    tab->tree = keys;
    tab->nSubjects = keys->n;
  }
  if (tab->nSubjects <= 0) {
    host::xpmlog(kCatEff, 82, EvName(ev));
    return 5;
  }
  tab->table = Alloc<std::int32_t>(pool, static_cast<std::size_t>(tab->nSubjects) * static_cast<std::size_t>(std::max(lc.nTimes, 1)));
  if (ctx->GetInit(ctx) >= 0) {
    while (ctx->GetNext(ctx) > 0) {
      (void)zlevrgd(ctx, nullptr, nullptr, nullptr);  // as above: only the levels are used
      const int t = lev[lc.timeVar];
      const int l = lev[lc.laggedVar];
      if (t < 0 || t >= lc.nTimes || l < 0) continue;
      const int s = SubjectIndex(lc, *tab, lev);
      if (s < 0) continue;
      std::int32_t& cell = tab->table[static_cast<std::size_t>(s) * static_cast<std::size_t>(lc.nTimes) + static_cast<std::size_t>(t)];
      if (cell != 0) {
        host::xpmlog(kCatEff, kMsgLagCellTwice, EvName(ev), host::Ops().obsNumber(ctx->io->data));
        m->highestLevel = std::max(m->highestLevel, 1012);
        return 5;
      }
      cell = l + 1;
    }
  }
  lc.primary = tab;
  return 0;
}

}  // namespace

int zlevPolyTermTables(LevEftVar* ev, host::Pool* pool) {
  if (ev == nullptr || ev->poly == nullptr) return 0;
  PolyTerms(*ev, pool);
  return ev->nCols;
}

std::int32_t zlevLagLevel(LevContext* ctx, LevEftVar* ev) {
  LagControl& lc = *ev->lag;
  if (lc.invalid || lc.primary == nullptr) return -1;
  const std::int32_t* lev = ctx->levelIdx;
  const LagSubjectTable& tab = *lc.primary;
  // An unknown subject never addresses the table.
  const int s = SubjectIndex(lc, tab, lev);
  const int t = lev[lc.timeVar];
  if (s < 0 || t < 0 || t >= lc.nTimes) return -1;
  if (t < lc.lag) return -2;
  return tab.table[static_cast<std::size_t>(s) * static_cast<std::size_t>(lc.nTimes) + static_cast<std::size_t>(t - lc.lag)] - 1;
}

namespace detail {

int SetUpConstructed(LevContext* ctx, int v) {
  LevModel* m = ctx->model;
  LevEftVar& ev = m->eftVars[v];
  const bool full = (m->flags & kFullRank) != 0;
  switch (ev.type) {
    case kEftSpline: {
      if (ev.isAlias) {
        ev.nCols = 1;
        ev.bufLen = 0;
        return 0;
      }
      if (!ev.setUpFromData || ev.spline == nullptr) return 0;
      return SetUpSpline(ctx, ev);
    }
    case kEftPolynomial:
      if (!ev.setUpFromData || ev.poly == nullptr) return 0;
      return SetUpPoly(ctx, ev);
    case kEftLag: {
      if (ev.lag == nullptr) return 0;
      LagControl& lc = *ev.lag;
      lc.nTimes = m->classVars[lc.timeVar].nLevels;
      const int nl = m->classVars[lc.laggedVar].nLevels;
      ev.nCols = full ? std::max(nl - 1, 0) : nl;
      ev.bufLen = ev.nCols;
      if (ev.setUpFromData) {
        const int rc = zlevLagDesignCreate(ctx, ev);
        if (rc != 0) return rc;
      }
      lc.current = -1;
      if (lc.primary != nullptr) m->hasLagTerms = 1;
      return 0;
    }
    default:
      return 0;
  }
}

int ConstructedCols(LevContext* ctx, LevEftVar& ev) {
  LevModel* m = ctx->model;
  double* out = ev.colVal;
  // Controls without knots or term tables (an incomplete stored model) give no columns.
  if ((ev.type == kEftSpline && (ev.spline == nullptr || ev.spline->knots == nullptr || ev.spline->nKnots == nullptr)) ||
      (ev.type == kEftPolynomial && (ev.poly == nullptr || ev.poly->termEnd == nullptr)) ||
      (ev.type == kEftLag && ev.lag == nullptr))
    return kSeciNotBuilt;
  switch (ev.type) {
    case kEftSpline: {
      const SplineControl& sp = *ev.spline;
      const int per = sp.colsPerVar;
      std::fill(out, out + ev.bufLen, 0.0);
      std::vector<int> pw;
      for (int j = 0; j < ev.nContMembers; ++j) {
        double* dst = out + static_cast<std::ptrdiff_t>(j) * per;
        const double x = ctx->rawVal[ev.contMembers[j]];
        if (IsMissing(x)) {
          std::fill(dst, dst + per, MissingValue());
          continue;
        }
        const int kn = sp.nKnots[sp.splitMembers ? 0 : j];
        const double* u = sp.knots[sp.splitMembers ? 0 : j];
        if (sp.bspline == kBasisBSpline) {
          const int k = sp.degree;
          int pos = std::max(k, 1);
          zmaopb(k, kn, &pos, u, sp.basisWork, sp.bsplineWork, x, sp.bsplineWork + k);
          for (int r = 0; r <= k; ++r) {
            const int c = pos - k + r;
            if (c >= 0 && c < per) dst[c] = sp.basisWork[r];
          }
        } else if (sp.natural) {
          int c = 0;
          if (sp.linear == kLinearFull) dst[c++] = 1;
          if (sp.linear != 0) dst[c++] = x;
          if (kn > 2) {
            KnotPowers(u, kn, 3, pw);
            const double D = PosPow(x - u[kn - 1], 3);
            const double V = (PosPow(x - u[kn - 2], 3) - D) / (u[kn - 1] - u[kn - 2]);
            for (int l = 0; l <= kn - 3; ++l)
              dst[c++] = (PosPow(x - u[l], pw[static_cast<std::size_t>(l)]) - D) / (u[kn - 1] - u[l]) - V;
          }
        } else {
          int c = 0;
          if (sp.linear == kLinearFull) dst[c++] = 1;
          if (sp.linear != 0) {
            double p = 1;
            for (int k = 1; k <= sp.degree; ++k) dst[c++] = (p *= x);
          }
          KnotPowers(u, kn, sp.degree, pw);
          for (int l = 0; l < kn; ++l) dst[c++] = PosPow(x - u[l], pw[static_cast<std::size_t>(l)]);
        }
      }
      return 0;
    }
    case kEftPolynomial: {
      const PolyControl& pc = *ev.poly;
      const int n = ev.nContMembers;
      double* g = pc.work;
      for (int j = 0; j < n; ++j) {
        double x = ctx->rawVal[ev.contMembers[j]];
        if (!IsMissing(x)) {
          if (pc.standardize & 1) x -= pc.means[j];
          if (pc.standardize & 2) x /= pc.scales[j];
        }
        g[j] = x;
        out[j] = x;
      }
      const auto mul = [](double a, double b) { return IsMissing(a) || IsMissing(b) ? MissingValue() : a * b; };
      int pos = pc.termEnd[1];
      for (int k = 1; k < std::max(pc.degree, 1); ++k)
        for (int j = 0; j < n; ++j)
          for (int t = pc.termStart[k * n + j]; t < pc.termEnd[k]; ++t) out[pos++] = mul(g[j], out[t]);
      return 0;
    }
    case kEftLag: {
      LagControl& lc = *ev.lag;
      std::fill(out, out + ev.bufLen, 0.0);
      const int l = lc.current;
      if (l == -2) return 0;
      if (l < 0) {
        std::fill(out, out + ev.bufLen, MissingValue());
        return 0;
      }
      const LevClassVar& cv = m->classVars[lc.laggedVar];
      if (m->flags & kFullRank) CodeLevel(cv, l, 1.0, out);
      else if (l < ev.bufLen) out[l] = 1.0;
      return 0;
    }
    default:
      return kSeciNotBuilt;
  }
}

}  // namespace detail
}  // namespace kav::lev
