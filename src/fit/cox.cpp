// Cox partial likelihood: preparation (row screening, one sort, centring, aliasing sweep), the
// likelihood and derivatives for the four tie methods, and the fit with global tests.
#include "fit/cox.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "fit/newton.h"
#include "fit/tie_sums.h"
#include "numeric/missing.h"

namespace kav::fit {

namespace {

using Index = std::size_t;

Index Tri(int k) { return static_cast<Index>(k) * static_cast<Index>(k + 1) / 2; }
Index Sq(int k) { return static_cast<Index>(k) * static_cast<Index>(k); }

// The used rows, sorted by stratum and then by time descending, with the active (non-aliased)
// columns centred at their weighted means (the partial likelihood does not change under a shift
// of a column; centring keeps S2/S0 - S1 S1'/S0^2 free of cancellation).
struct Prepared {
  int k = 0;
  Index n = 0;
  std::vector<double> x;  // n * k
  std::vector<double> t, w;  // time; weight w_i = freq_i * weight_i
  std::vector<double> rep;   // replicates (freq_i) when case weights are given, else empty (= w)
  std::vector<std::uint8_t> ev;
  std::vector<Index> orig;   // the input row of each sorted row
  // Counting-process rows: entry times (by sorted row) and, per stratum, the sorted rows in
  // decreasing entry time (the order in which they leave the risk set of the backward sweep).
  std::vector<double> entry;
  std::vector<Index> byEntry;
  std::vector<Index> bounds;  // stratum s spans [bounds[s], bounds[s + 1])
  std::vector<int> active;    // original column of each active column
  std::vector<double> sd;     // weighted standard deviation of each active column
  std::vector<std::uint8_t> aliased;
  std::int64_t rowsRead = 0;
  double events = 0, censored = 0;  // replicate counts
  int hugeColumn = -1;  // first column whose centred cross-product overflows
  [[nodiscard]] double Rep(Index i) const { return rep.empty() ? w[i] : rep[i]; }
};

int Prepare(const CoxData& d, double tol, Prepared* pr) {
  const Index n = d.time.size();
  const int p = d.p;
  pr->rowsRead = static_cast<std::int64_t>(n);
  if (p < 0 || d.event.size() != n || (!d.freq.empty() && d.freq.size() != n) ||
      (!d.strata.empty() && d.strata.size() != n) || d.x.size() != n * static_cast<Index>(p) ||
      (!d.entry.empty() && d.entry.size() != n) || (!d.weight.empty() && d.weight.size() != n) ||
      (!d.cluster.empty() && d.cluster.size() != n))
    return kFitBadInput;
  std::vector<Index> rows;
  rows.reserve(n);
  for (Index i = 0; i < n; ++i) {
    if (!std::isfinite(d.time[i]) || !std::isfinite(d.event[i])) continue;
    if (!d.freq.empty() && !(std::isfinite(d.freq[i]) && d.freq[i] >= 1.0)) continue;
    if (!d.weight.empty() && !(std::isfinite(d.weight[i]) && d.weight[i] > 0)) continue;
    if (!d.entry.empty() && !std::isfinite(d.entry[i])) continue;
    bool ok = true;
    for (int j = 0; j < p && ok; ++j) ok = std::isfinite(d.x[i * static_cast<Index>(p) + static_cast<Index>(j)]);
    if (ok) rows.push_back(i);
  }
  if (rows.empty()) return kFitNoData;
  for (Index i : rows)
    if (!d.entry.empty() && !(d.entry[i] < d.time[i])) return kFitBadInput;
  const bool hasStrata = !d.strata.empty();
  std::sort(rows.begin(), rows.end(), [&](Index a, Index b) {
    if (hasStrata && d.strata[a] != d.strata[b]) return d.strata[a] < d.strata[b];
    if (d.time[a] != d.time[b]) return d.time[a] > d.time[b];
    return a < b;
  });
  const Index m = rows.size();
  pr->n = m;
  pr->t.resize(m);
  pr->w.resize(m);
  pr->ev.resize(m);
  if (!d.weight.empty()) pr->rep.resize(m);
  if (!d.entry.empty()) pr->entry.resize(m);
  pr->bounds.assign(1, 0);
  double wsum = 0;
  std::vector<double> mean(static_cast<Index>(p), 0.0);
  for (Index r = 0; r < m; ++r) {
    const Index i = rows[r];
    pr->t[r] = d.time[i];
    const double f = d.freq.empty() ? 1.0 : std::floor(d.freq[i]);
    pr->w[r] = d.weight.empty() ? f : f * d.weight[i];
    if (!pr->rep.empty()) pr->rep[r] = f;
    if (!pr->entry.empty()) pr->entry[r] = d.entry[i];
    pr->ev[r] = d.event[i] != 0 ? 1 : 0;
    (pr->ev[r] ? pr->events : pr->censored) += f;
    if (r > 0 && hasStrata && d.strata[i] != d.strata[rows[r - 1]]) pr->bounds.push_back(r);
    wsum += pr->w[r];
    for (int j = 0; j < p; ++j) mean[static_cast<Index>(j)] += pr->w[r] * d.x[i * static_cast<Index>(p) + static_cast<Index>(j)];
  }
  pr->bounds.push_back(m);
  if (!pr->entry.empty()) {
    pr->byEntry.resize(m);
    std::iota(pr->byEntry.begin(), pr->byEntry.end(), Index{0});
    for (Index s = 0; s + 1 < pr->bounds.size(); ++s)
      std::sort(pr->byEntry.begin() + static_cast<std::ptrdiff_t>(pr->bounds[s]),
                pr->byEntry.begin() + static_cast<std::ptrdiff_t>(pr->bounds[s + 1]),
                [&](Index a, Index b) { return pr->entry[a] != pr->entry[b] ? pr->entry[a] > pr->entry[b] : a < b; });
  }
  for (double& v : mean) v /= wsum;
  // Centred weighted cross-product, then the aliasing sweep in column order.
  std::vector<double> cross(Sq(p), 0.0), c(static_cast<Index>(p));
  for (Index r = 0; r < m; ++r) {
    const double* xi = d.x.data() + rows[r] * static_cast<Index>(p);  // no element to take when p = 0
    for (int j = 0; j < p; ++j) c[static_cast<Index>(j)] = xi[j] - mean[static_cast<Index>(j)];
    for (int a = 0; a < p; ++a) {
      const double wa = pr->w[r] * c[static_cast<Index>(a)];
      for (int b = 0; b <= a; ++b) cross[static_cast<Index>(a) * static_cast<Index>(p) + static_cast<Index>(b)] += wa * c[static_cast<Index>(b)];
    }
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < a; ++b)
      cross[static_cast<Index>(b) * static_cast<Index>(p) + static_cast<Index>(a)] = cross[static_cast<Index>(a) * static_cast<Index>(p) + static_cast<Index>(b)];
  // Values so large that their squares overflow cannot be fitted (every later step would see
  // an infinite spread); they are refused by name rather than taken for a collinear column.
  for (int j = 0; j < p; ++j)
    if (!std::isfinite(cross[static_cast<Index>(j) * static_cast<Index>(p) + static_cast<Index>(j)])) {
      pr->hugeColumn = j;
      return kFitHugeValues;
    }
  // A negative tolerance keeps every column (the likelihood over all p columns).
  pr->aliased = tol < 0 ? std::vector<std::uint8_t>(static_cast<Index>(p), 0) : FindAliased(cross, p, tol);
  for (int j = 0; j < p; ++j)
    if (!pr->aliased[static_cast<Index>(j)]) {
      pr->active.push_back(j);
      pr->sd.push_back(std::sqrt(cross[static_cast<Index>(j) * static_cast<Index>(p) + static_cast<Index>(j)] / wsum));
    }
  const int k = static_cast<int>(pr->active.size());
  pr->k = k;
  pr->x.resize(m * static_cast<Index>(k));
  for (Index r = 0; r < m; ++r) {
    const double* xi = d.x.data() + rows[r] * static_cast<Index>(p);  // no element to take when p = 0
    for (int a = 0; a < k; ++a) {
      const int j = pr->active[static_cast<Index>(a)];
      pr->x[r * static_cast<Index>(k) + static_cast<Index>(a)] = xi[j] - mean[static_cast<Index>(j)];
    }
  }
  pr->orig = std::move(rows);
  return kFitConverged;
}

// Accumulates s0 += r, s1 += r x, s2 += r x x' (s2 packed lower).
inline void AddRow(double r, const double* x, int k, double* s0, double* s1, double* s2) {
  *s0 += r;
  Index idx = 0;
  for (int a = 0; a < k; ++a) {
    const double ra = r * x[a];
    s1[a] += ra;
    for (int b = 0; b <= a; ++b) s2[idx++] += ra * x[b];
  }
}

// One evaluation. ll, grad (k) and info (packed k) are accumulated; shift is subtracted from
// every linear predictor (the partial likelihood does not depend on it).
struct Accum {
  double ll = 0;
  std::vector<double> g, h;  // h packed
};

// BRESLOW and EFRON tie group: s = sums over the risk set outside the group's events (r0..),
// d = sums over the group's events, m replicate events. Contribution with c_l = l/m (EFRON) or
// 0 (BRESLOW), den_l = s0 + d0 - c_l d0, a_l = (s1 + d1 - c_l d1)/den_l:
//   ll -= sum log den_l;  g -= sum a_l;  I += sum (S2 - c_l D2)/den_l - a_l a_l'.
// The sums over l reduce to six scalars (tie_sums.h: a loop below 64 tied events, closed
// forms above), so a group costs O(min(m, 64) + k^2) whatever the frequencies.
// The six sums of a tie group (tie_sums.h); BRESLOW's are those of c_l = 0.
EfronSums TieScalars(bool efron, double m, double r0, double d0) {
  if (efron && m > 1) return EfronTieSums(r0, d0, m);
  const double s0 = r0 + d0;
  EfronSums e;
  e.logSum = m * std::log(s0);
  e.a0 = m / s0;
  e.u2 = m / (s0 * s0);
  return e;
}

// `scale` is the mean weight W/m of the group's events under case weights (1 without them):
// every term of the sums over l is weighted by it.
void EfronGroup(bool efron, double m, double scale, int k, double r0, const double* r1, const double* r2,
                double d0, const double* d1, const double* d2, bool derivs, Accum* acc,
                std::vector<double>& s1, std::vector<double>& s2) {
  for (int a = 0; a < k; ++a) s1[static_cast<Index>(a)] = r1[a] + d1[a];
  if (derivs)
    for (Index q = 0; q < Tri(k); ++q) s2[q] = r2[q] + d2[q];
  const EfronSums e = TieScalars(efron, m, r0, d0);
  const double logsum = scale * e.logSum, a0 = scale * e.a0, a1 = scale * e.a1, u2 = scale * e.u2,
               uv = scale * e.uv, v2 = scale * e.v2;
  acc->ll -= logsum;
  if (!derivs) return;
  Index idx = 0;
  for (int a = 0; a < k; ++a) {
    acc->g[static_cast<Index>(a)] -= s1[static_cast<Index>(a)] * a0 - d1[a] * a1;
    for (int b = 0; b <= a; ++b, ++idx) {
      const double sa = s1[static_cast<Index>(a)], sb = s1[static_cast<Index>(b)];
      acc->h[idx] += s2[idx] * a0 - d2[idx] * a1 -
                     (sa * sb * u2 - (sa * d1[b] + d1[a] * sb) * uv + d1[a] * d1[b] * v2);
    }
  }
}

// DISCRETE tie group: the elementary symmetric polynomial e_d of the replicated risk-set values
// r_i (the subset sums of the likelihood), through the recursion that adds one row with
// multiplicity f: B_new(j) = sum_{c=0}^{min(f,j)} C(f,c) r^c B_old(j-c), carried with its first
// and second derivatives in b. O(|R| d min(f, d) k^2).
void DiscreteGroup(const Prepared& pr, Index lo, Index hi, double atTime, const std::vector<double>& eta,
                   double shift, long long d, bool derivs, Accum* acc) {
  const int k = pr.k;
  const Index kk = Tri(k);
  const Index dd = static_cast<Index>(d);
  std::vector<double> b(dd + 1, 0.0), db, d2b;
  b[0] = 1.0;
  if (derivs) {
    db.assign((dd + 1) * static_cast<Index>(k), 0.0);
    d2b.assign((dd + 1) * kk, 0.0);
  }
  long long cum = 0;
  for (Index i = lo; i < hi; ++i) {
    if (!pr.entry.empty() && pr.entry[i] >= atTime) continue;  // entered at or after t: not at risk
    const double r = std::exp(eta[i] - shift);
    const long long f = static_cast<long long>(pr.w[i]);
    const double* x = pr.x.data() + i * static_cast<Index>(k);
    cum += f;
    for (long long j = std::min(d, cum); j >= 1; --j) {
      double term = 1.0;
      const long long cmax = std::min(f, j);
      for (long long c = 1; c <= cmax; ++c) {
        term *= r * static_cast<double>(f - c + 1) / static_cast<double>(c);
        const Index o = static_cast<Index>(j - c), t = static_cast<Index>(j);
        const double bo = b[o];
        b[t] += term * bo;
        if (!derivs) continue;
        const double cc = static_cast<double>(c);
        const double* dbo = db.data() + o * static_cast<Index>(k);
        double* dbt = db.data() + t * static_cast<Index>(k);
        const double* d2o = &d2b[o * kk];
        double* d2t = &d2b[t * kk];
        Index idx = 0;
        for (int a = 0; a < k; ++a) {
          for (int q = 0; q <= a; ++q, ++idx)
            d2t[idx] += term * (cc * cc * x[a] * x[q] * bo + cc * (x[a] * dbo[q] + dbo[a] * x[q]) + d2o[idx]);
        }
        for (int a = 0; a < k; ++a) dbt[a] += term * (cc * x[a] * bo + dbo[a]);
      }
    }
  }
  const double bd = b[dd];
  acc->ll -= std::log(bd);
  if (!derivs) return;
  const double* dbd = db.data() + dd * static_cast<Index>(k);
  const double* d2d = &d2b[dd * kk];
  Index idx = 0;
  for (int a = 0; a < k; ++a) {
    acc->g[static_cast<Index>(a)] -= dbd[a] / bd;
    for (int q = 0; q <= a; ++q, ++idx) acc->h[idx] += d2d[idx] / bd - dbd[a] * dbd[q] / (bd * bd);
  }
}

// EXACT tie group: log( S int_0^inf prod_D (1 - e^{-r_i u})^{f_i} e^{-S u} du ) with
// s = log u. phi(s) = log S + s + sum f_i log(1 - e^{-r_i u}) - S u is concave, so its mode is
// found by bisection on phi'(s) = 1 + sum f_i g_i - S u, g_i = y_i/(e^{y_i} - 1), y_i = r_i u,
// and the trapezoidal rule runs outward from it. Per node, with v = sum f_i g_i x_i - u S1 and
// M = sum f_i g_i (1 - y_i - g_i) x_i x_i' - u S2 (the gradient and Hessian of phi without the
// log S term): F = sum w, G = sum w v, H = sum w (M + v v'); then
//   grad = S1/S + G/F,  Hessian = S2/S - S1 S1'/S^2 + H/F - G G'/F^2.
struct ExactEvent {
  double r, f;
  const double* x;
};
void ExactGroup(int k, const std::vector<ExactEvent>& events, double s0, const double* s1,
                const double* s2, bool derivs, Accum* acc) {
  if (!(s0 > 0)) return;  // nobody else at risk: the ordering is certain
  const Index kk = Tri(k);
  double ftot = 0;
  for (const ExactEvent& e : events) ftot += e.f;
  auto gfun = [](double y) { return y < 1e-300 ? 1.0 : y / std::expm1(y); };
  auto phi = [&](double s) {
    const double u = std::exp(s);
    double v = std::log(s0) + s - s0 * u;
    for (const ExactEvent& e : events) v += e.f * std::log(-std::expm1(-e.r * u));
    return v;
  };
  auto dphi = [&](double s) {
    const double u = std::exp(s);
    double v = 1.0 - s0 * u;
    for (const ExactEvent& e : events) v += e.f * gfun(e.r * u);
    return v;
  };
  double lo = std::log(0.5 / s0), hi = std::log((2.0 + ftot) / s0);
  for (int it = 0; it < 200 && hi - lo > 1e-9; ++it) {
    const double mid = 0.5 * (lo + hi);
    (dphi(mid) > 0 ? lo : hi) = mid;
  }
  const double smode = 0.5 * (lo + hi);
  const double phimax = phi(smode);
  // The peak's width in s is 1/sqrt(-phi''), phi'' = sum f_i g_i (1 - y_i - g_i) - S u, about
  // 1/sqrt(1 + d) for d tied events: the rule needs a step of a fraction of it, so a large
  // tie (large frequencies) gets a finer step instead of a wrong integral.
  double curv = -s0 * std::exp(smode);
  for (const ExactEvent& e : events) {
    const double y = e.r * std::exp(smode);
    const double g = gfun(y);
    curv += e.f * g * (1.0 - y - g);
  }
  constexpr double kDepth = 45.0;
  const double step = std::min(0.125, 1.0 / (3.0 * std::sqrt(std::max(-curv, 1e-300))));
  double fsum = 0;
  std::vector<double> gs(static_cast<Index>(k), 0.0), hs(kk, 0.0), v(static_cast<Index>(k)), mm(kk);
  auto node = [&](double s) {
    const double ph = phi(s);
    const double wgt = std::exp(ph - phimax);
    fsum += wgt;
    if (derivs) {
      const double u = std::exp(s);
      for (int a = 0; a < k; ++a) v[static_cast<Index>(a)] = -u * s1[a];
      for (Index q = 0; q < kk; ++q) mm[q] = -u * s2[q];
      for (const ExactEvent& e : events) {
        const double y = e.r * u;
        const double g = gfun(y);
        const double h = g * (1.0 - y - g);
        Index idx = 0;
        for (int a = 0; a < k; ++a) {
          v[static_cast<Index>(a)] += e.f * g * e.x[a];
          for (int b = 0; b <= a; ++b, ++idx) mm[idx] += e.f * h * e.x[a] * e.x[b];
        }
      }
      Index idx = 0;
      for (int a = 0; a < k; ++a) {
        gs[static_cast<Index>(a)] += wgt * v[static_cast<Index>(a)];
        for (int b = 0; b <= a; ++b, ++idx) hs[idx] += wgt * (mm[idx] + v[static_cast<Index>(a)] * v[static_cast<Index>(b)]);
      }
    }
    return ph - phimax;
  };
  node(smode);
  for (int dir = -1; dir <= 1; dir += 2)
    for (int m = 1; m < 100000; ++m)
      if (node(smode + dir * m * step) < -kDepth) break;
  acc->ll += phimax + std::log(step * fsum);
  if (!derivs) return;
  Index idx = 0;
  for (int a = 0; a < k; ++a) {
    const double ga = gs[static_cast<Index>(a)] / fsum;
    acc->g[static_cast<Index>(a)] += s1[a] / s0 + ga;
    for (int b = 0; b <= a; ++b, ++idx) {
      const double gb = gs[static_cast<Index>(b)] / fsum;
      const double hess = s2[idx] / s0 - s1[a] * s1[b] / (s0 * s0) + hs[idx] / fsum - ga * gb;
      acc->h[idx] -= hess;
    }
  }
}

// The multiply-adds of one DISCRETE evaluation with derivatives: at a time with d > 1 tied
// events, each of the |R| rows at risk (frequency f, F_R in all) updates min(d, .) subset
// sums min(f, d) times at 1 + k + k(k+1)/2 values each, at most d min(F_R, |R| d) updates.
// Times with one event cost O(k^2) like BRESLOW and are not counted. Fills the costliest time.
double DiscreteWork(const Prepared& pr, double* worstTime, double* worstTies, double* worstWork) {
  const double perUpdate = 1.0 + pr.k + static_cast<double>(Tri(pr.k));
  double total = 0;
  *worstWork = 0;
  for (Index s = 0; s + 1 < pr.bounds.size(); ++s) {
    double rows = 0, freq = 0;
    for (Index i = pr.bounds[s], end = pr.bounds[s + 1]; i < end;) {
      double m = 0;
      Index j = i;
      for (; j < end && pr.t[j] == pr.t[i]; ++j) {
        rows += 1;
        freq += pr.w[j];
        if (pr.ev[j]) m += pr.w[j];
      }
      if (m > 1) {
        const double work = m * std::min(freq, rows * m) * perUpdate;
        total += work;
        if (work > *worstWork) {
          *worstWork = work;
          *worstTime = pr.t[i];
          *worstTies = m;
        }
      }
      i = j;
    }
  }
  return total;
}

// The log partial likelihood (and derivatives) of the prepared rows at beta (k active values).
bool Evaluate(const Prepared& pr, Ties ties, const std::vector<double>& beta, bool derivs,
              double* ll, std::vector<double>* grad, std::vector<double>* info) {
  const int k = pr.k;
  const Index kk = Tri(k);
  const Index n = pr.n;
  std::vector<double> eta(n);
  double shift = -HUGE_VAL;
  for (Index i = 0; i < n; ++i) {
    const double* x = pr.x.data() + i * static_cast<Index>(k);
    double e = 0;
    for (int a = 0; a < k; ++a) e += x[a] * beta[static_cast<Index>(a)];
    eta[i] = e;
    shift = std::max(shift, e);
  }
  if (!std::isfinite(shift)) return false;
  Accum acc;
  acc.g.assign(static_cast<Index>(k), 0.0);
  acc.h.assign(kk, 0.0);
  // Running sums over the rows already passed (later times, and the censored rows of the
  // current time), and the sums over the current group's events.
  std::vector<double> r1(static_cast<Index>(k)), r2(kk), d1(static_cast<Index>(k)), d2(kk);
  std::vector<double> s1(static_cast<Index>(k)), s2(kk);
  std::vector<ExactEvent> exactEvents;
  std::vector<double> scaled1(static_cast<Index>(k)), scaled2(kk);
  // Every method keeps the risk-set sums (DISCRETE for its times with a single event, where
  // the subset sum is the risk-set sum itself, so that only real ties pay for subsets).
  for (Index s = 0; s + 1 < pr.bounds.size(); ++s) {
    const Index start = pr.bounds[s], end = pr.bounds[s + 1];
    double r0 = 0;
    std::fill(r1.begin(), r1.end(), 0.0);
    std::fill(r2.begin(), r2.end(), 0.0);
    // Largest linear predictor seen so far in this stratum (the DISCRETE scale).
    double runMax = -HUGE_VAL;
    Index i = start;
    // Counting-process rows leave the sums once the sweep reaches their entry time: next is
    // the next row to leave (in decreasing entry), atRisk the rows in the sums; when none is
    // left the sums are reset to exact zeros rather than to the rounding of the subtractions.
    Index next = start;
    Index atRisk = 0;
    while (i < end) {
      const double t = pr.t[i];
      if (!pr.entry.empty()) {
        for (; next < end && pr.entry[pr.byEntry[next]] >= t; ++next) {
          const Index q = pr.byEntry[next];
          const double r = pr.w[q] * std::exp(eta[q] - shift);
          if (derivs)
            AddRow(-r, pr.x.data() + q * static_cast<Index>(k), k, &r0, r1.data(), r2.data());
          else
            r0 -= r;
          --atRisk;
        }
        if (atRisk == 0) {
          r0 = 0;
          std::fill(r1.begin(), r1.end(), 0.0);
          std::fill(r2.begin(), r2.end(), 0.0);
        }
      }
      Index j = i;
      double d0 = 0, m = 0, wEvents = 0;
      std::fill(d1.begin(), d1.end(), 0.0);
      if (derivs || ties == Ties::kExact) std::fill(d2.begin(), d2.end(), 0.0);
      for (; j < end && pr.t[j] == t; ++j) {
        runMax = std::max(runMax, eta[j]);
        const double* x = pr.x.data() + j * static_cast<Index>(k);
        const double r = pr.w[j] * std::exp(eta[j] - shift);
        if (pr.ev[j]) {
          m += pr.Rep(j);
          wEvents += pr.w[j];
          if (ties != Ties::kExact) {  // EXACT is a probability without this numerator
            acc.ll += pr.w[j] * (eta[j] - shift);
            for (int a = 0; a < k; ++a) acc.g[static_cast<Index>(a)] += pr.w[j] * x[a];
          }
          if (derivs)
            AddRow(r, x, k, &d0, d1.data(), d2.data());
          else
            d0 += r;
        } else if (derivs) {
          AddRow(r, x, k, &r0, r1.data(), r2.data());
        } else {
          r0 += r;
        }
      }
      atRisk += j - i;
      if (m > 0) {
        if (ties == Ties::kBreslow || ties == Ties::kEfron || (ties == Ties::kDiscrete && m == 1)) {
          EfronGroup(ties == Ties::kEfron, m, pr.rep.empty() ? 1.0 : wEvents / m, k, r0, r1.data(), r2.data(), d0, d1.data(),
                     d2.data(), derivs, &acc, s1, s2);
        } else if (ties == Ties::kDiscrete) {
          // The numerator was taken at shift; the subset sums use runMax.
          acc.ll -= m * (runMax - shift);
          DiscreteGroup(pr, start, j, t, eta, runMax, static_cast<long long>(m), derivs, &acc);
        } else {
          // The probability is invariant under a common scale of the r: rescale to runMax.
          const double sc = std::exp(shift - runMax);
          exactEvents.clear();
          for (Index q = i; q < j; ++q)
            if (pr.ev[q])
              exactEvents.push_back({std::exp(eta[q] - runMax), pr.w[q], pr.x.data() + q * static_cast<Index>(k)});
          if (derivs) {
            for (int a = 0; a < k; ++a) scaled1[static_cast<Index>(a)] = r1[static_cast<Index>(a)] * sc;
            for (Index q = 0; q < kk; ++q) scaled2[q] = r2[q] * sc;
          }
          ExactGroup(k, exactEvents, r0 * sc, scaled1.data(), scaled2.data(), derivs, &acc);
        }
      }
      // The group's events join the risk set of earlier times.
      r0 += d0;
      if (derivs) {
        for (int a = 0; a < k; ++a) r1[static_cast<Index>(a)] += d1[static_cast<Index>(a)];
        for (Index q = 0; q < kk; ++q) r2[q] += d2[q];
      }
      i = j;
    }
  }
  if (!std::isfinite(acc.ll)) return false;
  *ll = acc.ll;
  if (derivs) {
    *grad = acc.g;
    info->assign(Sq(k), 0.0);
    Index idx = 0;
    for (int a = 0; a < k; ++a)
      for (int b = 0; b <= a; ++b, ++idx)
        (*info)[static_cast<Index>(a) * static_cast<Index>(k) + static_cast<Index>(b)] =
            (*info)[static_cast<Index>(b) * static_cast<Index>(k) + static_cast<Index>(a)] = acc.h[idx];
    for (double v : *grad)
      if (!std::isfinite(v)) return false;
    for (double v : *info)
      if (!std::isfinite(v)) return false;
  }
  return true;
}

// The score residuals of the prepared rows at beta (k active values), n x k by sorted row
// (cox.h, CoxScoreResiduals, gives the formula). One backward sweep per stratum collects, for
// every event time u, the risk increments of a row at risk there,
//   dH0 = (W/d) sum_l 1/den_l,           dH1 = (W/d) sum_l xbar_l/den_l,
// those of one of its own events under EFRON (weights c_l = 1 - l/d), dH0e and dH1e, and the
// mean of the xbar_l; a row then takes the sums over the event times of its interval as
// differences of cumulative sums found by binary search: O(n k log E) after the sweep.
bool ScoreResidualsOf(const Prepared& pr, bool efron, const std::vector<double>& beta, std::vector<double>* out) {
  const int k = pr.k;
  const Index uk = static_cast<Index>(k);
  const Index n = pr.n;
  std::vector<double> eta(n);
  double shift = -HUGE_VAL;
  for (Index i = 0; i < n; ++i) {
    const double* x = pr.x.data() + i * uk;
    double e = 0;
    for (int a = 0; a < k; ++a) e += x[a] * beta[static_cast<Index>(a)];
    eta[i] = e;
    shift = std::max(shift, e);
  }
  if (!std::isfinite(shift)) return false;
  out->assign(n * uk, 0.0);
  std::vector<double> r1(uk), d1(uk), s1(uk);
  // Per event time of the stratum, in decreasing time: t, then dH0, dH0e and the k values of
  // dH1, dH1e and the mean xbar.
  std::vector<double> times, h0, h0e, h1, h1e, xbb;
  std::vector<double> c0, c1;  // cumulative dH0 and dH1 over increasing time, with a leading 0
  for (Index s = 0; s + 1 < pr.bounds.size(); ++s) {
    const Index start = pr.bounds[s], end = pr.bounds[s + 1];
    times.clear(), h0.clear(), h0e.clear(), h1.clear(), h1e.clear(), xbb.clear();
    double r0 = 0;
    std::fill(r1.begin(), r1.end(), 0.0);
    Index next = start, atRisk = 0;
    for (Index i = start; i < end;) {
      const double t = pr.t[i];
      if (!pr.entry.empty()) {
        for (; next < end && pr.entry[pr.byEntry[next]] >= t; ++next) {
          const Index q = pr.byEntry[next];
          const double r = pr.w[q] * std::exp(eta[q] - shift);
          r0 -= r;
          for (Index a = 0; a < uk; ++a) r1[a] -= r * pr.x[q * uk + a];
          --atRisk;
        }
        if (atRisk == 0) {
          r0 = 0;
          std::fill(r1.begin(), r1.end(), 0.0);
        }
      }
      Index j = i;
      double d0 = 0, m = 0, wEvents = 0;
      std::fill(d1.begin(), d1.end(), 0.0);
      for (; j < end && pr.t[j] == t; ++j) {
        const double r = pr.w[j] * std::exp(eta[j] - shift);
        double* sum1 = pr.ev[j] ? d1.data() : r1.data();
        (pr.ev[j] ? d0 : r0) += r;
        for (Index a = 0; a < uk; ++a) sum1[a] += r * pr.x[j * uk + a];
        if (pr.ev[j]) {
          m += pr.Rep(j);
          wEvents += pr.w[j];
        }
      }
      atRisk += j - i;
      if (m > 0) {
        const EfronSums e = TieScalars(efron, m, r0, d0);
        const double sc = wEvents / m;
        for (Index a = 0; a < uk; ++a) s1[a] = r1[a] + d1[a];
        times.push_back(t);
        h0.push_back(sc * e.a0);
        h0e.push_back(sc * (e.a0 - e.a1));
        for (Index a = 0; a < uk; ++a) {
          h1.push_back(sc * (s1[a] * e.u2 - d1[a] * e.uv));
          h1e.push_back(sc * (s1[a] * (e.u2 - e.uv) - d1[a] * (e.uv - e.v2)));
          xbb.push_back((s1[a] * e.a0 - d1[a] * e.a1) / m);
        }
      }
      r0 += d0;
      for (Index a = 0; a < uk; ++a) r1[a] += d1[a];
      i = j;
    }
    // Increasing time: event time number e (0-based) is entry E - 1 - e of the sweep's lists.
    const Index ne = times.size();
    c0.assign(ne + 1, 0.0);
    c1.assign((ne + 1) * uk, 0.0);
    for (Index e = 0; e < ne; ++e) {
      const Index src = ne - 1 - e;
      c0[e + 1] = c0[e] + h0[src];
      for (Index a = 0; a < uk; ++a) c1[(e + 1) * uk + a] = c1[e * uk + a] + h1[src * uk + a];
    }
    // The number of event times at or before u (times is decreasing).
    const auto upTo = [&](double u) {
      return static_cast<Index>(times.end() - std::lower_bound(times.begin(), times.end(), u, std::greater<double>()));
    };
    for (Index i = start; i < end; ++i) {
      const Index hi = upTo(pr.t[i]);
      const Index lo = pr.entry.empty() ? 0 : upTo(pr.entry[i]);
      const double ri = std::exp(eta[i] - shift);
      const double* x = pr.x.data() + i * uk;
      double* u = out->data() + i * uk;
      double a0 = c0[hi] - c0[lo];
      for (Index a = 0; a < uk; ++a) u[a] = -ri * (x[a] * a0 - (c1[hi * uk + a] - c1[lo * uk + a]));
      if (pr.ev[i]) {
        const Index src = ne - hi;  // the sweep's entry of time t_i
        const double dd0 = h0e[src] - h0[src];
        for (Index a = 0; a < uk; ++a)
          u[a] += x[a] - xbb[src * uk + a] - ri * (x[a] * dd0 - (h1e[src * uk + a] - h1[src * uk + a]));
      }
    }
  }
  for (double v : *out)
    if (!std::isfinite(v)) return false;
  return true;
}

// The robust covariance V B V over the k active columns (V the model-based covariance, k x k),
// B = sum over clusters of u_c u_c', u_c = sum_{i in c} w_i U_i; without cluster ids every
// replicate is a cluster: B = sum_i f_i (w_i/f_i)^2 U_i U_i'.
bool RobustCovariance(const Prepared& pr, const CoxData& d, bool efron, const std::vector<double>& beta,
                      const std::vector<double>& v, std::vector<double>* out) {
  const Index uk = static_cast<Index>(pr.k);
  std::vector<double> u;
  if (!ScoreResidualsOf(pr, efron, beta, &u)) return false;
  std::vector<double> own;
  std::vector<std::int64_t> cluster;
  if (d.cluster.empty()) {
    own.resize(pr.n);
    for (Index i = 0; i < pr.n; ++i) {
      const double f = pr.Rep(i), wi = pr.w[i] / f;
      own[i] = f * wi * wi;
    }
  } else {
    cluster.resize(pr.n);
    for (Index i = 0; i < pr.n; ++i) cluster[i] = d.cluster[pr.orig[i]];
  }
  SandwichCovariance(u, uk, v, pr.w, own, cluster, out);
  return true;
}

}  // namespace

int CoxLogLikelihood(const CoxData& data, Ties ties, std::span<const double> beta,
                     CoxDerivatives* out) {
  if (beta.size() != static_cast<Index>(data.p)) return kFitBadInput;
  if ((ties == Ties::kDiscrete || ties == Ties::kExact) && !data.weight.empty()) return kFitBadInput;
  Prepared pr;
  // Tolerance -1: no column is aliased, the derivatives cover all p columns.
  const int st = Prepare(data, -1.0, &pr);
  if (st != kFitConverged) return st;
  double t = 0, d = 0, w = 0;
  if (ties == Ties::kDiscrete && DiscreteWork(pr, &t, &d, &w) > kDiscreteWorkLimit) return kFitWorkBound;
  const std::vector<double> b(beta.begin(), beta.end());
  if (!Evaluate(pr, ties, b, true, &out->logLik, &out->grad, &out->info)) return kFitNumerical;
  return kFitConverged;
}

int CoxScoreResiduals(const CoxData& data, Ties ties, std::span<const double> beta,
                      std::vector<double>* residuals) {
  if (beta.size() != static_cast<Index>(data.p) || (ties != Ties::kBreslow && ties != Ties::kEfron)) return kFitBadInput;
  Prepared pr;
  const int st = Prepare(data, -1.0, &pr);
  if (st != kFitConverged) return st;
  std::vector<double> u;
  if (!ScoreResidualsOf(pr, ties == Ties::kEfron, std::vector<double>(beta.begin(), beta.end()), &u)) return kFitNumerical;
  const Index up = static_cast<Index>(data.p);
  residuals->assign(data.time.size() * up, 0.0);
  for (Index r = 0; r < pr.n; ++r)
    std::copy(u.begin() + static_cast<std::ptrdiff_t>(r * up), u.begin() + static_cast<std::ptrdiff_t>((r + 1) * up),
              residuals->begin() + static_cast<std::ptrdiff_t>(pr.orig[r] * up));
  return kFitConverged;
}

CoxFit FitCox(const CoxData& data, Ties ties, const FitOptions& options) {
  CoxFit fit;
  const int p = data.p;
  if (!ValidOptions(options)) return fit;
  // DISCRETE and EXACT count replicate events: a case weight has no meaning there, and their
  // score residuals are not built.
  const bool byReplicates = ties == Ties::kDiscrete || ties == Ties::kExact;
  if (byReplicates && (!data.weight.empty() || data.robust)) return fit;
  Prepared pr;
  fit.status = Prepare(data, options.singular, &pr);
  fit.rowsRead = pr.rowsRead;
  fit.rowsUsed = static_cast<std::int64_t>(pr.n);
  fit.events = pr.events;
  fit.censored = pr.censored;
  fit.hugeColumn = pr.hugeColumn;
  if (fit.status != kFitConverged) return fit;
  const Index pp = static_cast<Index>(std::max(p, 0));
  fit.aliased = pr.aliased;
  fit.unbounded.assign(pp, 0);
  fit.estimate.assign(pp, 0.0);
  fit.cov.assign(pp * pp, 0.0);
  if (pr.events <= 0) {
    fit.status = kFitNoEvents;
    fit.covPacked = PackLower(fit.cov, p);
    return fit;
  }
  const int k = pr.k;
  fit.df = k;
  if (static_cast<double>(k) > pr.events) {
    fit.status = kFitTooManyParameters;
    fit.covPacked = PackLower(fit.cov, p);
    return fit;
  }
  if (ties == Ties::kDiscrete) {
    const double work = DiscreteWork(pr, &fit.boundTime, &fit.boundTies, &fit.boundWork);
    if (work > kDiscreteWorkLimit) {
      fit.boundWork = work;
      fit.status = kFitWorkBound;
      fit.covPacked = PackLower(fit.cov, p);
      return fit;
    }
  }
  const Evaluator eval = [&](const std::vector<double>& theta, bool derivs, double* ll,
                             std::vector<double>* g, std::vector<double>* info) {
    return Evaluate(pr, ties, theta, derivs, ll, g, info);
  };
  // The model without covariates, and the score test at b = 0.
  std::vector<double> g0, i0;
  const std::vector<double> zero(static_cast<Index>(k), 0.0);
  if (!eval(zero, true, &fit.logLik0, &g0, &i0)) {
    fit.status = kFitNumerical;
    return fit;
  }
  if (k == 0) {
    fit.logLik = fit.logLik0;
    fit.status = kFitConverged;
    fit.covPacked = PackLower(fit.cov, p);
    return fit;
  }
  {
    std::vector<double> f = i0, sol = g0;
    if (CholeskyFactor(f, k, options.singular)) {
      CholeskySolve(f, k, sol);
      double s = 0;
      for (int a = 0; a < k; ++a) s += g0[static_cast<Index>(a)] * sol[static_cast<Index>(a)];
      fit.scoreChiSq = s;
    } else {
      fit.scoreChiSq = MissingValue();
    }
  }
  const NewtonResult nr = MaximizeNewton(eval, zero, options, false);
  fit.status = nr.status;
  fit.iterations = nr.iterations;
  fit.logLik = nr.logLik;
  fit.relGradient = nr.relGradient;
  // Separation and monotone likelihoods: coefficients that still move by a sizeable Newton
  // step at the last iterate (where a true maximum, after the criterion and one more step,
  // leaves steps of the order of rounding), or that grew large before the information became
  // singular. The step is measured in spreads of the column, not against the coefficient's
  // size: a rare column (a spline basis function over a few rows) runs away with |b| sd small.
  bool separated = false;
  for (int a = 0; a < k; ++a) {
    const double sd = pr.sd[static_cast<Index>(a)];
    const double big = std::fabs(nr.theta[static_cast<Index>(a)]) * sd;
    bool run = false;
    if (!nr.step.empty())
      run = std::fabs(nr.step[static_cast<Index>(a)]) * sd > 1e-3;
    else if (nr.status == kFitSingular)
      run = big > 8.0;
    if (run) {
      fit.unbounded[static_cast<Index>(pr.active[static_cast<Index>(a)])] = 1;
      separated = true;
    }
  }
  if (separated) fit.status = kFitSeparation;
  for (int a = 0; a < k; ++a) {
    const Index ja = static_cast<Index>(pr.active[static_cast<Index>(a)]);
    fit.estimate[ja] = nr.theta[static_cast<Index>(a)];
    for (int b = 0; b < k; ++b) {
      const Index jb = static_cast<Index>(pr.active[static_cast<Index>(b)]);
      fit.cov[ja * pp + jb] = nr.cov.empty() ? MissingValue() : nr.cov[static_cast<Index>(a) * static_cast<Index>(k) + static_cast<Index>(b)];
    }
  }
  fit.covPacked = PackLower(fit.cov, p);
  fit.lrChiSq = 2.0 * (fit.logLik - fit.logLik0);
  double wald = 0;
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      wald += nr.theta[static_cast<Index>(a)] * nr.info[static_cast<Index>(a) * static_cast<Index>(k) + static_cast<Index>(b)] * nr.theta[static_cast<Index>(b)];
  fit.waldChiSq = nr.cov.empty() ? MissingValue() : wald;
  if (data.robust && !nr.cov.empty()) {
    std::vector<double> rc;
    fit.robustCov.assign(pp * pp, 0.0);
    if (!RobustCovariance(pr, data, ties == Ties::kEfron, nr.theta, nr.cov, &rc)) {
      std::fill(fit.robustCov.begin(), fit.robustCov.end(), MissingValue());
    } else {
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
          fit.robustCov[static_cast<Index>(pr.active[static_cast<Index>(a)]) * pp + static_cast<Index>(pr.active[static_cast<Index>(b)])] =
              rc[static_cast<Index>(a) * static_cast<Index>(k) + static_cast<Index>(b)];
    }
  }
  return fit;
}

}  // namespace kav::fit
