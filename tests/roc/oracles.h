// Plain oracles of the ROC curve estimators, written from their definitions over raw arrays:
// every cutoff and every time point recomputed from scratch by scanning all observations.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "../data/test_host.h"

namespace kav::roc_oracle {

using testing_host::Obs;

// Marks a value that is undefined, such as a sensitivity with no cases or an AUC without controls.
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sorted distinct markers serve as the cutoffs, one curve point for each.
inline std::vector<double> DistinctX(const std::vector<Obs>& o) {
  std::vector<double> v;
  for (const auto& r : o) v.push_back(r.x);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The sorted distinct times form the grid for every Kaplan-Meier product here.
inline std::vector<double> DistinctT(const std::vector<Obs>& o) {
  std::vector<double> v;
  for (const auto& r : o) v.push_back(r.t);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Kaplan-Meier survival at t of the observations accepted by `in`.
template <typename In>
double Km(const std::vector<Obs>& o, double t, In in) {
  // Product-limit over the full time grid: e is the weighted events at u and R the weighted
  // at-risk count among accepted rows, and a factor applies only when both are positive. For three
  // unit-weight events at times 1, 2 and 3 with t=2, S = (1-1/3)(1-1/2) = 1/3.
  double S = 1;
  for (double u : DistinctT(o)) {
    if (u > t) break;
    double e = 0, R = 0;
    for (const auto& r : o) {
      if (!in(r)) continue;
      if (r.t >= u) R += r.f;
      if (r.t == u && r.d == 1) e += r.f;
    }
    if (R > 0 && e > 0) S *= 1 - e / R;
  }
  return S;
}

// Starts at the point spec 0, sens 1 and adds 0.5*(previous sens + sens)*Δspec per cutoff; any NaN
// makes the whole area NaN. For sens {0.5,0} and spec {0.5,1} this gives 0.375 + 0.125 = 0.5. With
// abs, steps where spec falls count positively.
inline double Trapezoid(const std::vector<double>& sens, const std::vector<double>& spec, bool abs) {
  double a = 0, sp = 0, se = 1;
  for (std::size_t c = 0; c < sens.size(); ++c) {
    if (std::isnan(sens[c]) || std::isnan(spec[c])) return kNaN;
    const double step = abs ? std::fabs(spec[c] - sp) : spec[c] - sp;
    a += 0.5 * (se + sens[c]) * step;
    se = sens[c];
    sp = spec[c];
  }
  return a;
}

// IPCW weight of an event: 1 / G(T-), G the censoring Kaplan-Meier estimate.
inline double IpcwWeight(const std::vector<Obs>& o, const Obs& e) {
  // Censored rows weigh 0. G multiplies only over times strictly before e.t, so it is the survival
  // just before T, and c counts censorings at u.
  if (e.d != 1) return 0;
  double G = 1;
  for (double u : DistinctT(o)) {
    if (u >= e.t) break;
    double c = 0, R = 0;
    for (const auto& r : o) {
      if (r.t >= u) R += r.f;
      if (r.t == u && r.d == 0) c += r.f;
    }
    if (R > 0) G *= 1 - c / R;
  }
  return 1 / G;
}

struct Curve {
  std::vector<double> sens, spec;
  double auc = kNaN;
};

// Cases are rows with T ≤ t, weighted by IPCW, so censored cases add nothing. Controls are rows
// with T > t and are unweighted. Each cutoff rescans every row and recomputes weights.
inline Curve Ipcw(const std::vector<Obs>& o, double t) {
  Curve c;
  double caseT = 0, ctrlT = 0;
  for (const auto& r : o) {
    if (r.t <= t) caseT += IpcwWeight(o, r) * r.f; else ctrlT += r.f;
  }
  for (double cut : DistinctX(o)) {
    double a = 0, b = 0;
    for (const auto& r : o) {
      if (r.t <= t && r.x > cut) a += IpcwWeight(o, r) * r.f;
      if (r.t > t && r.x <= cut) b += r.f;
    }
    // Zero totals give 0 instead of dividing by zero.
    c.sens.push_back(caseT > 0 ? a / caseT : 0);
    c.spec.push_back(ctrlT > 0 ? b / ctrlT : 0);
  }
  // AUC(t) compares cases with controls: without any control (T > t) it is not defined.
  c.auc = ctrlT > 0 ? Trapezoid(c.sens, c.spec, false) : kNaN;
  return c;
}

inline double TotalWeight(const std::vector<Obs>& o) {
  double W = 0;
  for (const auto& r : o) W += r.f;
  return W;
}

// Maps NaN, zero and negative values to NaN.
inline double Positive(double a) { return std::isnan(a) || !(a > 0) ? kNaN : a; }

// P is the weight share with x > cut, Q the survival at t within that group and S the marginal
// survival. Then spec = 1 - P*Q/S and sens = (1-Q)*P/(1-S). With no events by t, S = 1 and sens is
// NaN, which makes the AUC NaN; with S = 0, spec falls back to 1-P.
inline Curve KaplanMeier(const std::vector<Obs>& o, double t) {
  Curve c;
  const double W = TotalWeight(o);
  const double S = Km(o, t, [](const Obs&) { return true; });
  for (double cut : DistinctX(o)) {
    double P = 0;
    for (const auto& r : o) if (r.x > cut) P += r.f;
    P /= W;
    const double Q = Km(o, t, [&](const Obs& r) { return r.x > cut; });
    c.spec.push_back(S > 0 ? 1 - P * Q / S : 1 - P);
    c.sens.push_back(S < 1 ? (1 - Q) * P / (1 - S) : kNaN);
  }
  const double a = Trapezoid(c.sens, c.spec, false);
  // The area is capped at 1 and must be positive.
  c.auc = Positive(std::isnan(a) ? a : std::min(a, 1.0));
  return c;
}

inline Curve Nne(const std::vector<Obs>& o, double t, double span, bool oneSided) {
  Curve c;
  const double W = TotalWeight(o);
  const std::vector<double> xs = DistinctX(o);
  const std::size_t D = xs.size();
  // The 1e-8 absorbs rounding in span*W. With span 0.25 and W 10, one-sided gives floor(2.5) = 2
  // and two-sided gives floor(3.0) = 3.
  const double k = oneSided ? std::floor(span * W + 1e-8) : std::floor(span * W + 1e-8 + 0.5);
  auto count = [&](double lo, double hi) {
    double n = 0;
    for (const auto& r : o) if (r.x >= lo && r.x <= hi) n += r.f;
    return n;
  };
  std::vector<double> Sx(D), p(D);
  for (std::size_t i = 0; i < D; ++i) {
    p[i] = count(xs[i], xs[i]) / W;
    // u becomes the first index whose window [xs[i], xs[j]] holds a weight of at least k+1;
    // otherwise it stays the last index.
    std::size_t u = D - 1;
    for (std::size_t j = i; j < D; ++j) {
      if (count(xs[i], xs[j]) - 1 >= k) {
        u = j;
        break;
      }
    }
    double lo = xs[i];
    // Two-sided windows extend left while the distance stays within the right reach, with a
    // 1.00001 factor so equal distances count. The loop walks j from i down to 0, and if it never
    // breaks the window starts at xs[0].
    if (!oneSided) {
      lo = xs[0];
      for (std::size_t j = i + 1; j-- > 0;) {
        if (xs[i] - xs[j] > (xs[u] - xs[i]) * 1.00001) {
          lo = xs[j + 1];
          break;
        }
      }
    }
    const double hi = xs[u];
    Sx[i] = Km(o, t, [&](const Obs& r) { return r.x >= lo && r.x <= hi; });
  }
  // Sm is the smoothed marginal survival, the sum of p_i*S_i.
  double Sm = 0;
  for (std::size_t i = 0; i < D; ++i) Sm += p[i] * Sx[i];
  double prev = 0;
  for (std::size_t i = 0; i < D; ++i) {
    // For cutoff xs[i], A is the surviving mass above the cut and B the total mass above it. spec
    // = 1 - A/Sm and sens = (B-A)/(1-Sm); when Sm is 0 the previous spec repeats.
    double A = 0, B = 0;
    for (std::size_t j = i + 1; j < D; ++j) {
      A += p[j] * Sx[j];
      B += p[j];
    }
    const double spec = Sm > 0 ? 1 - A / Sm : prev;
    prev = spec;
    c.spec.push_back(spec);
    c.sens.push_back(Sm < 1 ? (B - A) / (1 - Sm) : kNaN);
  }
  // Uses abs because the smoothed spec need not increase from cutoff to cutoff.
  c.auc = Positive(Trapezoid(c.sens, c.spec, true));
  return c;
}

// Chambless-Diao recursion, replicate by replicate, with explicit at-risk and failure lists.
inline double Recursive(const std::vector<Obs>& o, double t) {
  std::vector<std::size_t> idx(o.size());
  std::iota(idx.begin(), idx.end(), 0);
  // Sorts by time, with events before censorings at equal times; the stable sort keeps input order
  // for the remaining ties.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (o[a].t != o[b].t) return o[a].t < o[b].t;
    return o[a].d > o[b].d;
  });
  std::vector<double> risk, fail;
  // Each row expands into int(f) replicates of its marker, so fractional weight parts are dropped.
  for (std::size_t i : idx) for (int k = 0; k < static_cast<int>(o[i].f); ++k) risk.push_back(o[i].x);
  // risk holds the replicates in processing order; the at-risk set is the tail not yet processed.
  double S = 1, A = 0;
  std::size_t next = 0;
  for (std::size_t i : idx) {
    if (o[i].t > t) break;
    for (int k = 0; k < static_cast<int>(o[i].f); ++k) {
      // N counts the replicates not yet processed, the current one included.
      const double N = static_cast<double>(risk.size() - next);
      ++next;
      if (o[i].d != 1) continue;
      double lt = 0, eq = 0;
      for (std::size_t j = next; j < risk.size(); ++j) {
        if (risk[j] < o[i].x) lt += 1;
        if (risk[j] == o[i].x) eq += 1;
      }
      const double atRisk = static_cast<double>(risk.size() - next);
      // p1 is the share of those still at risk after the current replicate whose marker is below
      // its marker, with ties counted as half.
      const double p1 = atRisk > 0 ? (lt + 0.5 * eq) / atRisk : 0;
      double gt = 0, feq = 0;
      for (double fx : fail) {
        if (fx > o[i].x) gt += 1;
        if (fx == o[i].x) feq += 1;
      }
      // p2 is the share of earlier failures whose marker is above, with ties counted as half.
      const double p2 = fail.empty() ? 0 : (gt + 0.5 * feq) / static_cast<double>(fail.size());
      fail.push_back(o[i].x);
      // Each event replicate adds to A and steps the survival by 1-1/N; censored replicates only
      // shrink N.
      A += (1 / N) * ((1 - 1 / N) * S * S * p1 - (1 - S) * S * p2);
      S *= 1 - 1 / N;
    }
  }
  const double den = (1 - S) * S;
  // NaN when no event or every replicate failed, since the denominator is then 0, or when A is not
  // positive.
  return den > 0 && A > 0 ? A / den : kNaN;
}

// Integrated AUC over the event times up to limit, AUC(t) given by auc(t).
template <typename Auc>
double Iauc(const std::vector<Obs>& o, double limit, Auc auc) {
  // Weights each AUC(u) by the survival drop at event time u. Times with no events, a NaN AUC or
  // no drop are skipped, and with no mass left the result is 0.5.
  double S = 1, mass = 0, sum = 0;
  for (double u : DistinctT(o)) {
    if (u > limit) break;
    double e = 0, R = 0;
    for (const auto& r : o) {
      if (r.t >= u) R += r.f;
      if (r.t == u && r.d == 1) e += r.f;
    }
    // With nobody at risk the survival stays unchanged.
    const double next = R > 0 ? S * (1 - e / R) : S;
    const double jump = S - next;
    S = next;
    if (e == 0) continue;
    const double a = auc(u);
    if (std::isnan(a)) continue;
    if (jump > 0) {
      mass += jump;
      sum += a * jump;
    }
  }
  return mass > 0 ? sum / mass : 0.5;
}

}  // namespace kav::roc_oracle
