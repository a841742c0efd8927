// Cox residuals and the proportional-hazards score test: one sort of the used rows by stratum
// and time, one backward sweep for the risk-set sums of each event time (Efron's sums over a
// tie in closed form), one forward sweep for the cumulative hazards of the rows.
#include "fit/cox_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fit/newton.h"
#include "fit/tie_sums.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"

namespace kav::fit {

namespace {

using Index = std::size_t;

// The used rows sorted by stratum, then time ascending, with centred covariates (every
// quantity here is invariant under a shift of a column; centring keeps the sums of squares
// free of cancellation) and relative risks exp(eta - max eta). w counts replicates (the
// frequency); cw = frequency x case weight is what a row weighs in the risk-set and event sums.
struct Rows {
  int p = 0;
  std::vector<Index> order;  // input row of each sorted row
  std::vector<Index> bounds;  // stratum s spans [bounds[s], bounds[s + 1]) of order
  std::vector<double> t, w, cw, r, x;  // sorted: time, frequency, weight, relative risk, centred x
  std::vector<double> entry;  // sorted rows' entry times, or empty (at risk from the origin)
  // With entry times: the sorted rows of each stratum by entry time descending (stratum s
  // spans the same [bounds[s], bounds[s + 1]) of this list), for leaving the risk sets.
  std::vector<Index> byEntry;
  std::vector<std::uint8_t> ev;
  double events = 0;  // replicates
};

// A row the fit uses (cox.h): finite time, event, entry and covariates, a frequency of at
// least 1 and a finite positive weight.
bool Usable(const CoxData& d, Index i) {
  if (!std::isfinite(d.time[i]) || !std::isfinite(d.event[i])) return false;
  if (!d.freq.empty() && !(std::isfinite(d.freq[i]) && d.freq[i] >= 1.0)) return false;
  if (!d.weight.empty() && !(std::isfinite(d.weight[i]) && d.weight[i] > 0)) return false;
  if (!d.entry.empty() && !std::isfinite(d.entry[i])) return false;
  const Index up = static_cast<Index>(d.p);
  for (Index j = 0; j < up; ++j)
    if (!std::isfinite(d.x[i * up + j])) return false;
  return true;
}

int Check(const CoxDiagnosticInput& in) {
  const CoxData& d = in.data;
  const Index n = d.time.size();
  const Index p = static_cast<Index>(std::max(d.p, 0));
  if (d.p < 0 || d.event.size() != n || (!d.freq.empty() && d.freq.size() != n) ||
      (!d.strata.empty() && d.strata.size() != n) || d.x.size() != n * p || in.beta.size() != p ||
      (!d.entry.empty() && d.entry.size() != n) || (!d.weight.empty() && d.weight.size() != n) ||
      (!in.cov.empty() && in.cov.size() != p * p) || (!in.aliased.empty() && in.aliased.size() != p))
    return kDiagBadInput;
  if (in.ties != Ties::kBreslow && in.ties != Ties::kEfron) return kDiagTiesNotBuilt;
  // An interval that does not end after its start is no row of a (start, stop] fit.
  if (!d.entry.empty())
    for (Index i = 0; i < n; ++i)
      if (Usable(d, i) && !(d.entry[i] < d.time[i])) return kDiagBadInput;
  return kDiagOk;
}

Rows Sort(const CoxDiagnosticInput& in) {
  const CoxData& d = in.data;
  const Index n = d.time.size();
  const int p = d.p;
  const Index up = static_cast<Index>(p);
  Rows rw;
  rw.p = p;
  for (Index i = 0; i < n; ++i)
    if (Usable(d, i)) rw.order.push_back(i);
  const bool strata = !d.strata.empty();
  std::sort(rw.order.begin(), rw.order.end(), [&](Index a, Index b) {
    if (strata && d.strata[a] != d.strata[b]) return d.strata[a] < d.strata[b];
    if (d.time[a] != d.time[b]) return d.time[a] < d.time[b];
    return a < b;
  });
  const Index m = rw.order.size();
  rw.t.resize(m);
  rw.w.resize(m);
  rw.cw.resize(m);
  rw.r.resize(m);
  rw.ev.resize(m);
  rw.x.resize(m * up);
  if (!d.entry.empty()) rw.entry.resize(m);
  rw.bounds.assign(1, 0);
  std::vector<double> eta(m), mean(up, 0.0);
  double wsum = 0, shift = -HUGE_VAL;
  for (Index s = 0; s < m; ++s) {
    const Index i = rw.order[s];
    rw.t[s] = d.time[i];
    rw.w[s] = d.freq.empty() ? 1.0 : std::floor(d.freq[i]);
    rw.cw[s] = d.weight.empty() ? rw.w[s] : rw.w[s] * d.weight[i];
    if (!d.entry.empty()) rw.entry[s] = d.entry[i];
    rw.ev[s] = d.event[i] != 0 ? 1 : 0;
    if (rw.ev[s]) rw.events += rw.w[s];
    if (s > 0 && strata && d.strata[i] != d.strata[rw.order[s - 1]]) rw.bounds.push_back(s);
    double e = 0;
    for (Index j = 0; j < up; ++j) {
      const double v = d.x[i * up + j];
      e += v * in.beta[j];
      mean[j] += rw.w[s] * v;
    }
    eta[s] = e;
    shift = std::max(shift, e);
    wsum += rw.w[s];
  }
  rw.bounds.push_back(m);
  for (double& v : mean) v = wsum > 0 ? v / wsum : 0.0;
  for (Index s = 0; s < m; ++s) {
    rw.r[s] = std::exp(eta[s] - shift);
    for (Index j = 0; j < up; ++j) rw.x[s * up + j] = d.x[rw.order[s] * up + j] - mean[j];
  }
  if (!rw.entry.empty()) {
    rw.byEntry.resize(m);
    for (Index s = 0; s < m; ++s) rw.byEntry[s] = s;
    for (Index b = 0; b + 1 < rw.bounds.size(); ++b) {
      const auto first = rw.byEntry.begin() + static_cast<std::ptrdiff_t>(rw.bounds[b]);
      const auto last = rw.byEntry.begin() + static_cast<std::ptrdiff_t>(rw.bounds[b + 1]);
      std::stable_sort(first, last, [&](Index a, Index c) { return rw.entry[a] > rw.entry[c]; });
    }
  }
  return rw;
}

// The risk-set quantities of one event time (see the header for den_l and xbar_l), from the
// risk-set sums S0 = r0 + d0, A (and C = sum w r x x') and the same over the events D0, A_D, C_D,
// with d the events (replicates) and W their weight (d when there are no case weights), so that
// each of the d partial risk sets carries the events' mean weight W/d (R's coxph):
//   hazNon = (W/d) sum_l 1/den_l                  hazEv = (W/d) sum_l (1 - c_l)/den_l
//   xhNon  = (W/d) sum_l xbar_l/den_l             xhEv  = (W/d) sum_l (1 - c_l) xbar_l/den_l
//   xmean  = (1/d) sum_l xbar_l                   (c_l = l/d for Efron, 0 for Breslow)
// and, on request, the information contribution
//   info = (W/d) sum_l (C - c_l C_D)/den_l - xbar_l xbar_l' = (W/d) (C a0 - C_D a1 - (A A' u2
//          - (A A_D' + A_D A') uv + A_D A_D' v2))
// with the six sums of tie_sums.h.
struct TimeSums {
  double m = 0;  // events (replicates)
  double hazNon = 0, hazEv = 0;
  std::vector<double> xhNon, xhEv, xmean, info;
};

TimeSums Summarise(bool efron, double m, double wsum, double r0, double d0, const double* a, const double* ad,
                   const double* c, const double* cd, int p, bool withInfo) {
  const Index up = static_cast<Index>(p);
  double a0 = 0, a1 = 0, u2 = 0, uv = 0, v2 = 0;
  if (!efron || m <= 1) {
    const double s0 = r0 + d0;
    a0 = m / s0;
    u2 = m / (s0 * s0);
  } else {
    const EfronSums e = EfronTieSums(r0, d0, m);
    a0 = e.a0;
    a1 = e.a1;
    u2 = e.u2;
    uv = e.uv;
    v2 = e.v2;
  }
  TimeSums ts;
  ts.m = m;
  const double mw = wsum / m;  // the events' mean weight
  ts.hazNon = mw * a0;
  ts.hazEv = mw * (a0 - a1);
  ts.xhNon.resize(up);
  ts.xhEv.resize(up);
  ts.xmean.resize(up);
  for (Index j = 0; j < up; ++j) {
    ts.xhNon[j] = mw * (a[j] * u2 - ad[j] * uv);
    ts.xhEv[j] = mw * (a[j] * (u2 - uv) - ad[j] * (uv - v2));
    ts.xmean[j] = (a[j] * a0 - ad[j] * a1) / m;
  }
  if (withInfo) {
    ts.info.resize(up * up);
    for (Index j = 0; j < up; ++j)
      for (Index k = 0; k < up; ++k)
        ts.info[j * up + k] = mw * (c[j * up + k] * a0 - cd[j * up + k] * a1 -
                                    (a[j] * a[k] * u2 - (a[j] * ad[k] + ad[j] * a[k]) * uv + ad[j] * ad[k] * v2));
  }
  return ts;
}

// One entry per distinct time of each stratum that has an event, in sorted order: the span of
// its rows and its sums.
struct EventTime {
  Index lo = 0, hi = 0;
  TimeSums sums;
};

// The backward sweep over each stratum: risk sets are the rows at the time or later, less
// (with entry times) the rows that enter at the time or later, which leave the sums by
// subtraction as the sweep reaches their entry (R's agreg does the same); when no row is left
// at risk the sums restart from zero, so no cancellation residue carries over. r0 is the
// risk-set sum without the current time's events, kept apart so that Efron's sums get it
// without a difference.
std::vector<EventTime> EventTimes(const Rows& rw, bool efron, bool withInfo) {
  const int p = rw.p;
  const Index up = static_cast<Index>(p);
  const bool entry = !rw.entry.empty();
  std::vector<EventTime> out;
  std::vector<double> a(up), ad(up), c(withInfo ? up * up : 0), cd(c.size());
  const auto add = [&](Index q, double sign) {
    const double fr = sign * rw.cw[q] * rw.r[q];
    const double* xq = rw.x.data() + q * up;
    for (Index j = 0; j < up; ++j) {
      a[j] += fr * xq[j];
      for (Index k = 0; k < up && withInfo; ++k) c[j * up + k] += fr * xq[j] * xq[k];
    }
    return fr;
  };
  for (Index s = 0; s + 1 < rw.bounds.size(); ++s) {
    const Index start = rw.bounds[s], end = rw.bounds[s + 1];
    double r0 = 0;
    Index atRisk = 0, leave = start;  // rows in the sums; next row of byEntry to leave
    std::fill(a.begin(), a.end(), 0.0);
    std::fill(c.begin(), c.end(), 0.0);
    const std::size_t first = out.size();
    for (Index hi = end; hi > start;) {
      Index lo = hi;
      const double now = rw.t[hi - 1];
      while (lo > start && rw.t[lo - 1] == now) --lo;
      // Rows entering at `now` or later are not at risk at `now` (they have all been added:
      // their time is after their entry).
      for (; entry && leave < end && rw.entry[rw.byEntry[leave]] >= now; ++leave) {
        r0 += add(rw.byEntry[leave], -1.0);
        if (--atRisk == 0) {
          r0 = 0;
          std::fill(a.begin(), a.end(), 0.0);
          std::fill(c.begin(), c.end(), 0.0);
        }
      }
      double d0 = 0, m = 0, wsum = 0;
      std::fill(ad.begin(), ad.end(), 0.0);
      std::fill(cd.begin(), cd.end(), 0.0);
      for (Index q = lo; q < hi; ++q) {
        const double fr = add(q, 1.0);
        ++atRisk;
        if (!rw.ev[q]) {
          r0 += fr;
          continue;
        }
        m += rw.w[q];
        wsum += rw.cw[q];
        d0 += fr;
        const double* xq = rw.x.data() + q * up;
        for (Index j = 0; j < up; ++j) {
          ad[j] += fr * xq[j];
          for (Index k = 0; k < up && withInfo; ++k) cd[j * up + k] += fr * xq[j] * xq[k];
        }
      }
      if (m > 0) out.push_back({lo, hi, Summarise(efron, m, wsum, r0, d0, a.data(), ad.data(), c.data(), cd.data(), p, withInfo)});
      r0 += d0;
      hi = lo;
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  }
  return out;
}

double Deviance(double mart, bool event) {
  const double inner = event ? mart + std::log(1.0 - mart) : mart;
  const double v = std::sqrt(std::max(-2.0 * inner, 0.0));
  return mart < 0 ? -v : v;
}

}  // namespace

const char* DiagStatusText(int status) {
  switch (status) {
    case kDiagOk: return "computed";
    case kDiagBadInput: return "inconsistent input";
    case kDiagNoEvents: return "no event";
    case kDiagTiesNotBuilt: return "the residuals of TIES=DISCRETE and TIES=EXACT are not available";
    case kDiagNoParameters: return "no parameter to test";
    case kDiagNonPositiveTime: return "an event time is not positive, so its log is not defined";
    case kDiagSingular: return "the information matrix of the test is singular";
  }
  return "unknown status";
}

CoxResiduals CoxResidualsAt(const CoxDiagnosticInput& in) {
  CoxResiduals res;
  res.status = Check(in);
  if (res.status != kDiagOk) return res;
  const Index n = in.data.time.size();
  const int p = in.data.p;
  const Index up = static_cast<Index>(p);
  const double na = MissingValue();
  res.martingale.assign(n, na);
  res.deviance.assign(n, na);
  res.score.assign(n * up, na);
  res.schoenfeld.assign(n * up, na);
  const bool scaled = !in.cov.empty();
  if (scaled) res.scaledSchoenfeld.assign(n * up, na);
  const Rows rw = Sort(in);
  const std::vector<EventTime> times = EventTimes(rw, in.ties == Ties::kEfron, false);
  // Per stratum, the cumulative hazard and the cumulated xbar x hazard before each event time;
  // a row receives the increments of the event times in (entry, time], those of its own time
  // as an event or as a row at risk (hazEv or hazNon).
  std::vector<double> cum, xcum, xh(up);
  Index tb = 0;  // the stratum's first event time
  for (Index s = 0; s + 1 < rw.bounds.size(); ++s) {
    Index te = tb;
    while (te < times.size() && times[te].lo < rw.bounds[s + 1]) ++te;
    const Index ne = te - tb;
    cum.assign(ne + 1, 0.0);
    xcum.assign((ne + 1) * up, 0.0);
    for (Index k = 0; k < ne; ++k) {
      const TimeSums& ts = times[tb + k].sums;
      cum[k + 1] = cum[k] + ts.hazNon;
      for (Index j = 0; j < up; ++j) xcum[(k + 1) * up + j] = xcum[k * up + j] + ts.xhNon[j];
    }
    const auto timeOf = [&](Index k) { return rw.t[times[tb + k].lo]; };
    // The first event time of the stratum after (strict) or at or after (!strict) u.
    const auto firstFrom = [&](double u, bool strict) {
      Index lo = 0, hi = ne;
      while (lo < hi) {
        const Index mid = lo + (hi - lo) / 2;
        if (strict ? timeOf(mid) <= u : timeOf(mid) < u) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    for (Index q = rw.bounds[s]; q < rw.bounds[s + 1]; ++q) {
      const Index i = rw.order[q];
      const bool ev = rw.ev[q] != 0;
      const Index k1 = rw.entry.empty() ? 0 : firstFrom(rw.entry[q], true);
      const Index k2 = firstFrom(rw.t[q], false);
      const EventTime* et = k2 < ne && timeOf(k2) == rw.t[q] ? &times[tb + k2] : nullptr;
      double lam = cum[k2] - cum[k1];
      for (Index j = 0; j < up; ++j) xh[j] = xcum[k2 * up + j] - xcum[k1 * up + j];
      if (et != nullptr) {
        lam += ev ? et->sums.hazEv : et->sums.hazNon;
        const std::vector<double>& inc = ev ? et->sums.xhEv : et->sums.xhNon;
        for (Index j = 0; j < up; ++j) xh[j] += inc[j];
      }
      const double mart = (ev ? 1.0 : 0.0) - rw.r[q] * lam;
      res.martingale[i] = mart;
      res.deviance[i] = Deviance(mart, ev);
      const double* xq = rw.x.data() + q * up;
      for (Index j = 0; j < up; ++j) {
        double sc = -rw.r[q] * (xq[j] * lam - xh[j]);
        if (ev) {
          const double sch = xq[j] - et->sums.xmean[j];
          res.schoenfeld[i * up + j] = sch;
          sc += sch;
        }
        res.score[i * up + j] = sc;
      }
    }
    tb = te;
  }
  if (scaled) {
    // D V s_i + b over the event rows.
    for (Index q = 0; q < rw.order.size(); ++q) {
      if (!rw.ev[q]) continue;
      const Index i = rw.order[q];
      for (Index j = 0; j < up; ++j) {
        double v = 0;
        for (Index k = 0; k < up; ++k) v += in.cov[j * up + k] * res.schoenfeld[i * up + k];
        res.scaledSchoenfeld[i * up + j] = rw.events * v + in.beta[j];
      }
    }
  }
  return res;
}

namespace {

// g(t) at each sorted row's time (transform of the header, before centring). Rows keep the
// stratum order, so the KM and the ranks pool the strata through a time order of their own.
bool TransformTimes(const Rows& rw, TimeTransform tr, std::vector<double>* g) {
  const Index m = rw.t.size();
  g->assign(m, 0.0);
  if (tr == TimeTransform::kIdentity || tr == TimeTransform::kLog) {
    for (Index q = 0; q < m; ++q) {
      if (tr == TimeTransform::kLog && rw.ev[q] && !(rw.t[q] > 0)) return false;
      (*g)[q] = tr == TimeTransform::kLog ? (rw.t[q] > 0 ? std::log(rw.t[q]) : 0.0) : rw.t[q];
    }
    return true;
  }
  std::vector<Index> byTime(m);
  for (Index q = 0; q < m; ++q) byTime[q] = q;
  std::sort(byTime.begin(), byTime.end(), [&](Index a, Index b) { return rw.t[a] < rw.t[b]; });
  double total = 0;
  for (double f : rw.w) total += f;
  // With entry times, the rows at risk at t are those with time >= t less those with entry
  // >= t: entered = the frequency of the rows with entry < t.
  std::vector<Index> byEntry;
  if (!rw.entry.empty()) {
    byEntry.resize(m);
    for (Index q = 0; q < m; ++q) byEntry[q] = q;
    std::sort(byEntry.begin(), byEntry.end(), [&](Index a, Index b) { return rw.entry[a] < rw.entry[b]; });
  }
  Index nextEntry = 0;
  double entered = byEntry.empty() ? total : 0.0;
  double before = 0, surv = 1;  // frequency before the current time; S(t-)
  for (Index lo = 0; lo < m;) {
    Index hi = lo;
    double at = 0, dead = 0;
    while (hi < m && rw.t[byTime[hi]] == rw.t[byTime[lo]]) {
      at += rw.w[byTime[hi]];
      if (rw.ev[byTime[hi]]) dead += rw.w[byTime[hi]];
      ++hi;
    }
    // RANK: the mean of the ranks before + 1 .. before + at; KM: 1 - S(t-).
    const double value = tr == TimeTransform::kRank ? before + (at + 1) / 2 : 1.0 - surv;
    for (Index q = lo; q < hi; ++q) (*g)[byTime[q]] = value;
    const double now = rw.t[byTime[lo]];
    for (; nextEntry < byEntry.size() && rw.entry[byEntry[nextEntry]] < now; ++nextEntry) entered += rw.w[byEntry[nextEntry]];
    if (dead > 0) surv *= 1.0 - dead / (entered - before);
    before += at;
    lo = hi;
  }
  return true;
}

}  // namespace

PhTestResult CoxPhTest(const CoxDiagnosticInput& in, TimeTransform transform) {
  PhTestResult res;
  res.status = Check(in);
  if (res.status != kDiagOk) return res;
  const int p = in.data.p;
  const Index up = static_cast<Index>(p);
  const double na = MissingValue();
  res.chiSq.assign(up, na);
  res.pValue.assign(up, na);
  res.df.assign(up, 0);
  std::vector<int> active;
  for (int j = 0; j < p; ++j)
    if (in.aliased.empty() || in.aliased[static_cast<Index>(j)] == 0) active.push_back(j);
  const int k = static_cast<int>(active.size());
  const Index uk = static_cast<Index>(k);
  if (k == 0) {
    res.status = kDiagNoParameters;
    return res;
  }
  const Rows rw = Sort(in);
  if (!(rw.events > 0)) {
    res.status = kDiagNoEvents;
    return res;
  }
  std::vector<double> g;
  if (!TransformTimes(rw, transform, &g)) {
    res.status = kDiagNonPositiveTime;
    return res;
  }
  double gmean = 0;
  for (Index q = 0; q < rw.t.size(); ++q)
    if (rw.ev[q]) gmean += rw.w[q] * g[q];
  gmean /= rw.events;
  const std::vector<EventTime> times = EventTimes(rw, in.ties == Ties::kEfron, true);
  // The score of gamma and the information of (b, gamma) over the active columns: J is 2k x 2k.
  const Index k2 = 2 * uk;
  std::vector<double> u(uk, 0.0), jm(k2 * k2, 0.0);
  for (const EventTime& et : times) {
    const double gk = g[et.lo] - gmean;
    for (Index a = 0; a < uk; ++a) {
      const Index ja = static_cast<Index>(active[a]);
      double uka = 0;  // the sum of the Schoenfeld residuals of the time's events
      for (Index q = et.lo; q < et.hi; ++q)
        if (rw.ev[q]) uka += rw.cw[q] * (rw.x[q * up + ja] - et.sums.xmean[ja]);
      u[a] += gk * uka;
      for (Index b = 0; b < uk; ++b) {
        const double ik = et.sums.info[ja * up + static_cast<Index>(active[b])];
        jm[a * k2 + b] += ik;
        jm[a * k2 + uk + b] += gk * ik;
        jm[(uk + a) * k2 + b] += gk * ik;
        jm[(uk + a) * k2 + uk + b] += gk * gk * ik;
      }
    }
  }
  constexpr double kTol = 1e-12;
  // u' J^-1 u over the rows `rows` of J, with the score 0 on the rows of b.
  const auto quad = [&](const std::vector<Index>& rows, double* chi) {
    const int nr = static_cast<int>(rows.size());
    std::vector<double> sub(rows.size() * rows.size()), rhs(rows.size(), 0.0);
    for (Index a = 0; a < rows.size(); ++a) {
      for (Index b = 0; b < rows.size(); ++b) sub[a * rows.size() + b] = jm[rows[a] * k2 + rows[b]];
      if (rows[a] >= uk) rhs[a] = u[rows[a] - uk];
    }
    std::vector<double> sol = rhs;
    if (!CholeskyFactor(sub, nr, kTol)) return false;
    CholeskySolve(sub, nr, sol);
    double s = 0;
    for (Index a = 0; a < rows.size(); ++a) s += rhs[a] * sol[a];
    *chi = s;
    return true;
  };
  std::vector<Index> rows(uk);
  for (Index a = 0; a < uk; ++a) rows[a] = a;
  for (Index a = 0; a < uk; ++a) {
    rows.resize(uk);
    rows.push_back(uk + a);
    double chi = 0;
    if (!quad(rows, &chi)) {
      res.status = kDiagSingular;
      return res;
    }
    const Index j = static_cast<Index>(active[a]);
    res.chiSq[j] = chi;
    res.df[j] = 1;
    res.pValue[j] = zpgx2(1, chi);
  }
  rows.resize(k2);
  for (Index a = 0; a < k2; ++a) rows[a] = a;
  if (!quad(rows, &res.globalChiSq)) {
    res.status = kDiagSingular;
    return res;
  }
  res.globalDf = k;
  res.globalP = zpgx2(k, res.globalChiSq);
  return res;
}

}  // namespace kav::fit
