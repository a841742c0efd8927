// Cause-specific time-dependent AUC(t) under competing risks by inverse probability of
// censoring weighting (Zheng et al. 2012; Blanche, Dartigues and Jacqmin-Gadda 2013), with
// the influence-function standard errors of Blanche et al., and the integrated AUC over the
// cumulative incidence of the event of interest. The records of METHOD=IPCW under EVENTCODE=.
//
// Cases at t: an event of interest at T_i <= t, weighted 1/G(T_i-). Controls, definition 1:
// free of any event at t (T_j > t), weighted 1/G(t); definition 2: also a competing event at
// T_j <= t, weighted 1/G(T_j-). G is the Kaplan-Meier estimate of the censoring distribution
// in which events of both kinds count as uncensored. With K_ij = [M_i > M_j] + [M_i = M_j]/2,
//   AUC(t) = sum_ij w_i w_j K_ij / (sum_i w_i sum_j w_j),
// the trapezoid under the empirical curve. Under definition 1 the control weights are equal and
// cancel, so AUC(t) is the single-cause IPCW sweep (ipcw.cpp) with the cases reweighted; with
// no competing event present both definitions give the single-cause AUC(t).
//
// Under the strict tie convention (TIMETIES=STRICT) cases and definition-2 controls are T < t (a
// failure at exactly t is neither), G leaves the failures at u out of its risk set at u, and the
// censoring martingale of the standard errors is formed subject by subject in time order, the
// failures of a tied time before its censorings: the k-th censoring of a time where r subjects
// remain after its failures adds n / (r - k)^2 to the cumulative hazard, so that the product of
// (1 - 1/(r - k)) is the Kaplan-Meier factor (1 - c/r) of the time. This is how timeROC forms
// them, whose figures the strict convention reproduces.
#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/missing.h"
#include "numeric/rank_weight_tree.h"
#include "roc/auc_work.h"
#include "roc/competing.h"

namespace kav {

namespace {

// Everything of the BY group that every source and time point shares.
struct CompetingGroup {
  std::vector<double> G;        // G(t_b-) before block b, blocks + 1 values
  std::vector<double> atRisk;   // R_b, the weight with T >= t_b
  // The censoring martingale's cumulative hazard Lambda* at the failures of block b (eventL)
  // and at the end of block b (endL). Inclusive: both sum over blocks b' <= b of
  // n c_b' / R_b'^2. Strict: eventL[b] = endL[b - 1] (the failures come before the censorings
  // of their time), endL adds the block's censorings one by one.
  std::vector<double> eventL, endL;
  // By position, for a censored record: its copies' mean Lambda* (ownL) and the sum of the
  // squared deviations of its copies' values from that mean (spreadL, 0 but for a censored
  // record of frequency > 1 under the strict convention). A failure's ownL is eventL.
  std::vector<double> ownL, spreadL;
  bool anySpread = false;  // some spreadL > 0: the influence functions need their slopes
  std::vector<std::uint8_t> censored;  // by position: 1 when censored (no event of either kind)
  std::vector<std::int64_t> blockOf;
  double n = 0;
};

CompetingGroup MakeGroup(const RocView& v, bool strict) {
  CompetingGroup g;
  const auto B = static_cast<std::size_t>(v.blocks);
  std::vector<double> censOnly(B);
  for (std::size_t b = 0; b < B; ++b) censOnly[b] = v.blockCensored[b] - v.blockCompeting[b];
  if (strict) {
    StrictCensoringSurvival(v, censOnly.data(), &g.G);
  } else {
    CensoringSurvival(v.blockTotal.data(), censOnly.data(), v.blocks, v.W, &g.G);
  }
  g.n = v.W;
  g.atRisk.resize(B);
  g.eventL.resize(B);
  g.endL.resize(B);
  const auto n = static_cast<std::size_t>(v.n);
  g.censored.resize(n);
  g.blockOf.resize(n);
  g.ownL.assign(n, 0.0);
  g.spreadL.assign(n, 0.0);
  double R = v.W, lam = 0;
  for (std::size_t b = 0; b < B; ++b) {
    g.atRisk[b] = R;
    const auto lo = static_cast<std::size_t>(v.blockStart[b]), hi = static_cast<std::size_t>(v.blockStart[b + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      g.censored[p] = v.event[p] == 0 && v.competing[p] == 0 ? 1 : 0;
      g.blockOf[p] = static_cast<std::int64_t>(b);
    }
    if (!strict) {
      if (R > 0) lam += g.n * censOnly[b] / (R * R);
      g.eventL[b] = g.endL[b] = lam;
      for (std::size_t p = lo; p < hi; ++p) g.ownL[p] = lam;
    } else {
      g.eventL[b] = lam;
      // The censored copies of the block one after another, r = R - d - k subjects left.
      double left = R - (v.blockTotal[b] - censOnly[b]);
      for (std::size_t p = lo; p < hi; ++p) {
        if (g.censored[p] == 0) {
          g.ownL[p] = g.eventL[b];
          continue;
        }
        const auto copies = static_cast<std::int64_t>(v.freq[p]);
        double sum = 0, sumSq = 0, first = 0;
        for (std::int64_t c = 0; c < copies && left > 0; ++c, left -= 1) {
          lam += g.n / (left * left);
          if (c == 0) first = lam;
          sum += lam - first;  // deviations from the first copy keep the spread exact
          sumSq += (lam - first) * (lam - first);
        }
        const double f = copies > 0 ? static_cast<double>(copies) : 1.0;
        g.ownL[p] = first + sum / f;
        g.spreadL[p] = std::max(0.0, sumSq - sum * sum / f);
        g.anySpread = g.anySpread || g.spreadL[p] > 0;
      }
      g.endL[b] = lam;
    }
    R -= v.blockTotal[b];
  }
  return g;
}

// The kind of a position at time t (blocks below Bt have T <= t; the failures of blocks below
// Ct are cases or definition-2 controls, those of blocks from Ct to Bt neither).
enum Kind : std::uint8_t { kNone, kCase, kControl1, kControl2 };

Kind KindAt(const RocView& v, const CompetingGroup& g, std::size_t p, std::int64_t Bt, std::int64_t Ct) {
  if (g.blockOf[p] >= Bt) return kControl1;
  if (g.blockOf[p] >= Ct) return kNone;
  if (v.event[p] != 0) return kCase;
  if (v.competing[p] != 0) return kControl2;
  return kNone;
}

// Sums over failures q of u_q M_C(q, m), M_C(q, m) = int_0^{T_q} dM^C_m(u) / y(u): the
// martingale representation of the censoring Kaplan-Meier estimate, with the risk-set fraction
// y(u) = R(u)/n and the cumulative hazard Lambda* of the group (eventL, ownL), so that
//   M_C(q, m) = delta^C_m [b_m <= b_q] / y_{b_m} - Lambda*_{min(q, m)},
// Lambda*_{min(q, m)} = eventL[b_q] when b_q <= b_m, else m's own value L_m. Given the block
// sums U_b of u (nonzero at failures only), every subject's sum costs O(1) after O(blocks)
// set-up; it is linear in L_m with slope -suffixFrom[b_m + 1].
struct MartingaleSums {
  std::vector<double> suffixFrom;  // sum of U over blocks >= b (blocks + 1 values)
  std::vector<double> prefixLam;   // sum over blocks b' <= b of U_b' eventL_b'
  const CompetingGroup* g = nullptr;

  void Init(const CompetingGroup& group, const std::vector<double>& U) {
    g = &group;
    const std::size_t B = U.size();
    suffixFrom.assign(B + 1, 0.0);
    for (std::size_t b = B; b-- > 0;) suffixFrom[b] = suffixFrom[b + 1] + U[b];
    prefixLam.assign(B, 0.0);
    double acc = 0;
    for (std::size_t b = 0; b < B; ++b) {
      acc += U[b] * group.eventL[b];
      prefixLam[b] = acc;
    }
  }
  double At(std::size_t b, bool censored, double ownL) const {
    const double jump = censored ? suffixFrom[b] * g->n / g->atRisk[b] : 0.0;
    return jump - (prefixLam[b] + ownL * suffixFrom[b + 1]);
  }
  double Slope(std::size_t b) const { return -suffixFrom[b + 1]; }
};

// AUC(t) of one source at one time point under both control definitions, and, when asked,
// each subject's influence function (by position): the estimators of Blanche et al. written
// as sums over ranks, O(n + D + blocks) per time point. Missing where the definition has no
// case or no control.
// slope1, slope2: each subject's influence function is linear in its own Lambda* (ownL); the
// slope carries the spread of a censored record's copies into the variance.
struct TimeResult {
  double auc1 = 0, auc2 = 0;
  std::vector<double> if1, if2, slope1, slope2;
};

TimeResult AucAtTime(const RocView& v, const CompetingGroup& g, std::int32_t k, std::int64_t Bt,
                     std::int64_t Ct, bool influence) {
  TimeResult out;
  const auto n = static_cast<std::size_t>(v.n);
  const auto D = static_cast<std::size_t>(v.D[static_cast<std::size_t>(k)]);
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  // 1/G(t). G(t) is 0 only when nobody is left after t (every subject not failing at the last
  // time before t censored there): then no event-free control exists and the factor is unused.
  const double Gt = g.G[static_cast<std::size_t>(Bt)];
  const bool haveGt = Gt > 0;
  // Weight by rank: cases f/G(T-), controls of definition 1 f (their 1/G(t) is applied after),
  // controls of definition 2 f/G(T-).
  std::vector<double> caseAt(D, 0.0), c1At(D, 0.0), c2At(D, 0.0);
  std::vector<Kind> kind(n);
  std::vector<double> a(n, 0.0);  // 1/G(T-) of a case or a definition-2 control
  double caseTotal = 0, n1 = 0, c2Total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    kind[p] = KindAt(v, g, p, Bt, Ct);
    const double f = v.freq[p];
    const auto r = static_cast<std::size_t>(rank[p]);
    switch (kind[p]) {
      case kCase:
        a[p] = 1.0 / g.G[static_cast<std::size_t>(g.blockOf[p])];
        caseAt[r] += f * a[p];
        caseTotal += f * a[p];
        break;
      case kControl1:
        c1At[r] += f;
        n1 += f;
        break;
      case kControl2:
        a[p] = 1.0 / g.G[static_cast<std::size_t>(g.blockOf[p])];
        c2At[r] += f * a[p];
        c2Total += f * a[p];
        break;
      case kNone: break;
    }
  }
  // below[r] = sum over ranks < r; the kernel against rank r is below[r] + at[r]/2.
  auto below = [D](const std::vector<double>& at) {
    std::vector<double> s(D + 1, 0.0);
    for (std::size_t r = 0; r < D; ++r) s[r + 1] = s[r] + at[r];
    return s;
  };
  const std::vector<double> caseBelow = below(caseAt), c1Below = below(c1At), c2Below = below(c2At);
  // Per subject: C1, C2 (a case against the controls of each kind), R (a control against the
  // cases), all with the weights of Blanche et al.: h1_ij = K_ij a_i / G(t), h2_ij = K_ij a_i a_j.
  std::vector<double> C1(n, 0.0), C2(n, 0.0), R(n, 0.0);
  double sumH1 = 0, sumH2 = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const auto r = static_cast<std::size_t>(rank[p]);
    if (kind[p] == kCase) {
      C1[p] = haveGt ? a[p] / Gt * (c1Below[r] + 0.5 * c1At[r]) : 0.0;
      C2[p] = a[p] * (c2Below[r] + 0.5 * c2At[r]);
      sumH1 += v.freq[p] * C1[p];
      sumH2 += v.freq[p] * C2[p];
    } else if (kind[p] == kControl1 || kind[p] == kControl2) {
      const double above = caseTotal - caseBelow[r + 1] + 0.5 * caseAt[r];
      R[p] = (kind[p] == kControl1 ? (haveGt ? 1.0 / Gt : 0.0) : a[p]) * above;
    }
  }
  const double ctrl1Total = haveGt ? n1 / Gt : 0.0;
  const bool have1 = caseTotal > 0 && n1 > 0;
  const bool have2 = caseTotal > 0 && ctrl1Total + c2Total > 0;
  out.auc1 = have1 ? sumH1 / (caseTotal * ctrl1Total) : MissingValue();
  out.auc2 = have2 ? (sumH1 + sumH2) / (caseTotal * (ctrl1Total + c2Total)) : MissingValue();
  if (!influence) return out;

  // The influence functions (Blanche et al. 2013, as timeROC forms them) with F the cumulative
  // incidence estimate sum a_i / n, S(t) = n1 / (n G(t)), h = sum h / n^2 and M_C above.
  const double nn = g.n;
  const double F = caseTotal / nn, St = haveGt ? n1 / (nn * Gt) : 0.0;
  const double ht = (sumH1 + sumH2) / (nn * nn), ht1 = sumH1 / (nn * nn);
  const auto B = static_cast<std::size_t>(v.blocks);
  std::vector<double> uC(B, 0.0), uC1(B, 0.0), uDit(B, 0.0), uR2(B, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    const auto b = static_cast<std::size_t>(g.blockOf[p]);
    const double f = v.freq[p];
    if (kind[p] == kCase) {
      uC[b] += f * (C1[p] + C2[p]);
      uC1[b] += f * C1[p];
      uDit[b] += f * a[p];
    } else if (kind[p] == kControl2) {
      uR2[b] += f * R[p];
    }
  }
  MartingaleSums sC, sC1, sDit, sR2;
  sC.Init(g, uC);
  sC1.Init(g, uC1);
  sDit.Init(g, uDit);
  sR2.Init(g, uR2);
  const auto bt = static_cast<std::size_t>(Bt - 1);  // the last block with T <= t
  const double d2 = F * (1 - F), d1 = F * St;
  const double kappa = d2 > 0 ? ht * (1 - 2 * F) / d2 : 0.0;
  if (have2 && d2 > 0) {
    out.if2.assign(n, 0.0);
    if (g.anySpread) out.slope2.assign(n, 0.0);
  }
  if (have1 && d1 > 0) {
    out.if1.assign(n, 0.0);
    if (g.anySpread) out.slope1.assign(n, 0.0);
  }
  for (std::size_t p = 0; p < n; ++p) {
    const auto b = static_cast<std::size_t>(g.blockOf[p]);
    const bool cens = g.censored[p] != 0;
    const double dit = kind[p] == kCase ? a[p] : 0.0;
    const double Cm = C1[p] + C2[p];
    const double L = g.ownL[p];
    const double Sdit = sDit.At(b, cens, L);
    if (!out.if2.empty()) {
      // M_C(t, m): the censoring martingale integrated up to t (to the last subject with T <= t).
      const double int0t = (cens && b <= bt ? nn / g.atRisk[b] : 0.0) - (b <= bt ? L : g.endL[bt]);
      const double Ai = nn * Cm - nn * nn * ht - kappa * nn * nn * (dit - F);
      const double Aj = (kind[p] == kControl1 || kind[p] == kControl2 ? nn * R[p] : 0.0) - nn * nn * ht;
      const double Al = sumH1 * int0t + sR2.At(b, cens, L);
      const double Ak = sC.At(b, cens, L) - nn * kappa * Sdit;
      out.if2[p] = (Ai + Aj + Al + Ak) / d2 / (nn * nn);
      if (!out.slope2.empty()) {
        const double slope = (b <= bt ? -sumH1 : 0.0) + sR2.Slope(b) + sC.Slope(b) - nn * kappa * sDit.Slope(b);
        out.slope2[p] = slope / d2 / (nn * nn);
      }
    }
    if (!out.if1.empty()) {
      const double vTs = kind[p] == kControl1 ? nn / n1 : 0.0;
      const double Bk = sC1.At(b, cens, L) / nn - ht1 / F * Sdit;
      const double Bj = (kind[p] == kControl1 ? R[p] : 0.0) - nn * ht1;
      const double Bi = C1[p] - nn * ht1 * (vTs + (dit - F) / F);
      out.if1[p] = (Bk + Bj + Bi) / d1 / nn;
      if (!out.slope1.empty()) out.slope1[p] = (sC1.Slope(b) / nn - ht1 / F * sDit.Slope(b)) / d1 / nn;
    }
  }
  return out;
}

// The standard error of an estimate from its influence function: sd(IF)/sqrt(n) over the n
// subjects (records weighted by their frequencies), missing when it cannot be formed. psi is a
// record's copies' mean value; the copies of a censored record under the strict convention
// differ by slope times their own Lambda*, whose spread (CompetingGroup::spreadL) adds to the
// sum of squares (slope empty: no record has a spread).
double StdErrOf(const RocView& v, const CompetingGroup& g, const std::vector<double>& psi,
                const std::vector<double>& slope) {
  if (psi.empty() || !(v.W > 1)) return MissingValue();
  double mean = 0;
  for (std::size_t p = 0; p < psi.size(); ++p) mean += v.freq[p] * psi[p];
  mean /= v.W;
  double ss = 0;
  for (std::size_t p = 0; p < psi.size(); ++p) ss += v.freq[p] * (psi[p] - mean) * (psi[p] - mean);
  if (!slope.empty()) {
    for (std::size_t p = 0; p < psi.size(); ++p) ss += slope[p] * slope[p] * g.spreadL[p];
  }
  const double var = ss / (v.W - 1) / v.W;
  return var > 0 ? std::sqrt(var) : MissingValue();
}

bool Definition2(const AucWork* w) { return w->controls == kControlsNoEventOfInterest; }

// ROC cells of one source at one time point: sensitivity over the cases, specificity over the
// controls of the request's definition, for the cutoffs in ascending order (M > cutoff is
// positive).
void Curve(const RocView& v, const CompetingGroup& g, std::int32_t k, std::int64_t Bt, std::int64_t Ct,
           bool def2, double* sens, double* spec) {
  const auto D = static_cast<std::size_t>(v.D[static_cast<std::size_t>(k)]);
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  const double Gt = g.G[static_cast<std::size_t>(Bt)];
  std::vector<double> caseAt(D, 0.0), ctrlAt(D, 0.0);
  double caseTotal = 0, ctrlTotal = 0;
  for (std::size_t p = 0; p < static_cast<std::size_t>(v.n); ++p) {
    const Kind kd = KindAt(v, g, p, Bt, Ct);
    const double f = v.freq[p];
    const auto r = static_cast<std::size_t>(rank[p]);
    double wcase = 0, wctrl = 0;
    if (kd == kCase) wcase = f / g.G[static_cast<std::size_t>(g.blockOf[p])];
    if (kd == kControl1) wctrl = Gt > 0 ? f / Gt : 0.0;
    if (kd == kControl2 && def2) wctrl = f / g.G[static_cast<std::size_t>(g.blockOf[p])];
    caseAt[r] += wcase;
    ctrlAt[r] += wctrl;
    caseTotal += wcase;
    ctrlTotal += wctrl;
  }
  double above = caseTotal, lower = 0;
  for (std::size_t c = 0; c < D; ++c) {
    above -= caseAt[c];
    lower += ctrlAt[c];
    sens[c] = caseTotal > 0 ? above / caseTotal : 0.0;
    spec[c] = ctrlTotal > 0 ? lower / ctrlTotal : 0.0;
  }
}

// Definition-2 AUC(t) of one source at ascending time points in one sweep over time, O(n log D)
// for all of them. Two pair sums are kept: Plate = sum a_i f_j K_ij over cases i and subjects j
// still free of any event (whose weight 1/G(t) changes with t and is applied at the end), and
// Pcomp = sum a_i a_j K_ij over cases and competing-event controls. As t passes a block, its
// subjects leave the event-free set first (against the cases before it), then its cases come
// in (against the event-free subjects after it and the competing controls before it), then
// its competing events become controls (against every case, its own block's included). Under
// the strict convention the failures of a block at exactly t come in only when t moves past
// it: each move is paired against the other sets as they stand, so the sums stay exact.
void Definition2Sweep(const RocView& v, const CompetingGroup& g, std::int32_t k,
                      const std::vector<TimePoint>& times, double* out) {
  const auto D = v.D[static_cast<std::size_t>(k)];
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  RankWeightTree late(D), comp(D), cases(D);
  long double Plate = 0, Pcomp = 0, lateTotal = 0, compTotal = 0, caseTotal = 0;
  for (std::size_t p = 0; p < static_cast<std::size_t>(v.n); ++p) {
    late.Add(rank[p], v.freq[p]);
    lateTotal += v.freq[p];
  }
  auto kernel = [](const RankWeightTree& t, std::int32_t r) { return t.Below(r) + 0.5 * t.At(r); };
  auto kernelAbove = [](const RankWeightTree& t, long double total, std::int32_t r) {
    return static_cast<double>(total) - t.Below(r + 1) + 0.5 * t.At(r);
  };
  // The blocks leave the event-free set in time order; the failures of each block come in
  // right after it leaves (the inclusive order), or, under the strict convention, a block at
  // exactly t only once t moves past it.
  auto leave = [&](std::size_t bu) {
    for (auto p = static_cast<std::size_t>(v.blockStart[bu]); p < static_cast<std::size_t>(v.blockStart[bu + 1]); ++p) {
      late.Add(rank[p], -v.freq[p]);
      lateTotal -= v.freq[p];
      Plate -= static_cast<long double>(v.freq[p]) * kernelAbove(cases, caseTotal, rank[p]);
    }
  };
  auto enter = [&](std::size_t cu) {
    const auto lo = static_cast<std::size_t>(v.blockStart[cu]), hi = static_cast<std::size_t>(v.blockStart[cu + 1]);
    const double inv = 1.0 / g.G[cu];
    for (std::size_t p = lo; p < hi; ++p) {
      if (v.event[p] == 0) continue;
      const double a = v.freq[p] * inv;
      Plate += static_cast<long double>(a) * kernel(late, rank[p]);
      Pcomp += static_cast<long double>(a) * kernel(comp, rank[p]);
      cases.Add(rank[p], a);
      caseTotal += a;
    }
    for (std::size_t p = lo; p < hi; ++p) {
      if (v.competing[p] == 0) continue;
      const double c = v.freq[p] * inv;
      Pcomp += static_cast<long double>(c) * kernelAbove(cases, caseTotal, rank[p]);
      comp.Add(rank[p], c);
      compTotal += c;
    }
  };
  // Without a lagging block (the inclusive convention, or no time point at a failure time) each
  // block enters right after it leaves; otherwise every block due leaves first, then the cases
  // come in, which keeps sums that cancel (no pair concordant) at exactly 0 more often.
  bool lagged = false;
  for (const TimePoint& tp : times) lagged = lagged || tp.casesUpTo != tp.blocksUpTo;
  std::int64_t b = 0, in = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (; b < times[i].blocksUpTo; ++b) {
      leave(static_cast<std::size_t>(b));
      if (!lagged) enter(static_cast<std::size_t>(in++));
    }
    for (; in < times[i].casesUpTo; ++in) enter(static_cast<std::size_t>(in));
    // 1/G(t), 0 when nobody is left after t (no event-free control: the factor is unused).
    const long double Gt = g.G[static_cast<std::size_t>(times[i].blocksUpTo)];
    const long double late1 = Gt > 0 ? lateTotal / Gt : 0.0L, plate1 = Gt > 0 ? Plate / Gt : 0.0L;
    const long double ctrl = late1 + compTotal;
    out[i] = caseTotal > 0 && ctrl > 0 ? static_cast<double>((plate1 + Pcomp) / (caseTotal * ctrl))
                                       : MissingValue();
  }
}

int CompetingEstimate(AucWork* w, RocCells* cells) {
  const RocView& v = *w->view;
  if (v.competing.size() != static_cast<std::size_t>(v.n)) return 1;
  const CompetingGroup g = MakeGroup(v, w->strict);
  const std::size_t K = w->times.size();
  const bool def2 = Definition2(w);
  std::vector<double> caseW, auc(K);
  if (!def2) {
    // Definition 1: the single-cause sweep with the cases weighted by 1/G(T-) of this G.
    caseW.resize(static_cast<std::size_t>(v.n));
    for (std::size_t p = 0; p < caseW.size(); ++p) {
      caseW[p] = v.event[p] != 0 ? 1.0 / g.G[static_cast<std::size_t>(g.blockOf[p])] : 0.0;
    }
  }
  for (std::int32_t k = 0; k < w->S; ++k) {
    if (!def2) {
      IpcwAucSweep(v, v.rank[static_cast<std::size_t>(k)].data(), v.D[static_cast<std::size_t>(k)],
                   v.freq.data(), caseW.data(), w->times, auc.data());
    } else {
      Definition2Sweep(v, g, k, w->times, auc.data());
    }
    for (std::size_t i = 0; i < K; ++i) {
      double* slot = w->times[i].slot + 3 * k;
      slot[0] = auc[i];
      slot[1] = 0;
      slot[2] = MissingValue();
      if (cells != nullptr) {
        Curve(v, g, k, w->times[i].blocksUpTo, w->times[i].casesUpTo, def2, cells->Sens(i, k).data(), cells->Spec(i, k).data());
      }
    }
  }
  return 0;
}

// Standard errors from the influence functions: of each AUC(t), or of each difference
// AUC_i(t) - AUC_j(t) from IF_i - IF_j of the same subjects.
int CompetingStdErrors(ProcContext*, AucWork* w, AucProduct what) {
  const RocView& v = *w->view;
  if (v.competing.size() != static_cast<std::size_t>(v.n)) return 1;
  const CompetingGroup g = MakeGroup(v, w->strict);
  const bool def2 = Definition2(w);
  const auto S = static_cast<std::size_t>(w->S);
  std::vector<std::vector<double>> psi(S), slope(S);
  for (TimePoint& tp : w->times) {
    for (std::int32_t k = 0; k < w->S; ++k) {
      const auto ku = static_cast<std::size_t>(k);
      TimeResult r = AucAtTime(v, g, k, tp.blocksUpTo, tp.casesUpTo, true);
      psi[ku] = std::move(def2 ? r.if2 : r.if1);
      slope[ku] = std::move(def2 ? r.slope2 : r.slope1);
      if (what == AucProduct::kAuc) {
        double* slot = tp.slot + 3 * k;
        slot[2] = IsMissing(slot[0]) ? MissingValue() : StdErrOf(v, g, psi[ku], slope[ku]);
      }
    }
    if (what != AucProduct::kDifferences || tp.pairs == nullptr) continue;
    std::vector<double> d(static_cast<std::size_t>(v.n)), ds;
    for (std::int32_t j = 0; j < w->S; ++j) {
      for (std::int32_t i = 0; i < j; ++i) {
        double* e = tp.pairs + 3 * PairIndex(i, j);
        const auto& a = psi[static_cast<std::size_t>(i)];
        const auto& b = psi[static_cast<std::size_t>(j)];
        if (IsMissing(e[0]) || a.empty() || b.empty()) {
          e[2] = MissingValue();
          continue;
        }
        const auto& sa = slope[static_cast<std::size_t>(i)];
        const auto& sb = slope[static_cast<std::size_t>(j)];
        for (std::size_t p = 0; p < d.size(); ++p) d[p] = a[p] - b[p];
        ds.clear();
        if (!sa.empty() && !sb.empty()) {
          ds.resize(d.size());
          for (std::size_t p = 0; p < d.size(); ++p) ds[p] = sa[p] - sb[p];
        }
        e[2] = StdErrOf(v, g, d, ds);
      }
    }
  }
  return 0;
}

}  // namespace

double CompetingIAUC(const RocView& v, const std::vector<double>& aucOfBlock, double limit) {
  // Weights: the jumps of the Aalen-Johansen cumulative incidence of the event of interest,
  // dF_1(t_b) = S(t_b-) e_b / R_b, S the Kaplan-Meier survival from events of any kind. With
  // no competing event this is the jump of the Kaplan-Meier estimate, as in ComputeIAUC.
  double S = 1, R = v.W, mass = 0, sum = 0;
  for (std::int64_t b = 0; b < v.blocks && v.blockTime[static_cast<std::size_t>(b)] <= limit; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const double e = v.BlockEvents(b);
    const double d = e + v.blockCompeting[bu];
    const double next = R > 0 ? S * (1.0 - d / R) : S;
    const double jump = d > 0 ? (S - next) * (e / d) : 0.0;
    R -= v.blockTotal[bu];
    S = next;
    if (e == 0) continue;
    const double a = aucOfBlock[bu];
    if (IsMissing(a)) continue;
    if (jump > 0) {
      mass += jump;
      sum += a * jump;
    }
  }
  return mass > 0 ? sum / mass : 0.5;
}

extern const RocMethod kCompetingIpcwMethod;
const RocMethod kCompetingIpcwMethod = {
    .code = kRocIpcw,
    .keyword = "IPCW",
    .name = "IPCW",
    .label = 704,
    .computes = kComputesAuc | kComputesCurves | kComputesDifferences | kComputesStdErrors,
    .configure = nullptr,
    .estimate = &CompetingEstimate,
    .resample = &CompetingStdErrors,
};

const RocMethod* CompetingVariant(const RocMethod* m) {
  return m != nullptr && m->code == kRocIpcw ? &kCompetingIpcwMethod : nullptr;
}

}  // namespace kav
