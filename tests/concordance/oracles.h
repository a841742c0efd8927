// Plain O(n^2) definitions of the concordance statistics, used as oracles for the fast
// routines: Harrell's pair counts, its delta-method standard error, Uno's estimate, and the
// perturbation changes computed step by step with replicate loops.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../data/test_host.h"
#include "numeric/random.h"
#include "numeric/replicate_weights.h"

namespace kav::oracle {

using testing_host::Obs;

// Weighted pair totals: concordant, discordant, tied on x, and tied on event time. Each pair adds
// the product of its two records' frequencies f.
struct Counts {
  double conc = 0, disc = 0, tiesX = 0, tiesT = 0;
};

// Harrell: event i and j with t_i < t_j, or equal times with j censored.
inline Counts Harrell(const std::vector<Obs>& o) {
  Counts c;
  for (std::size_t i = 0; i < o.size(); ++i) {
    // A record with an event and frequency f stands for f identical copies. Those copies form
    // f(f-1)/2 pairs tied on time, so f = 3 adds 3.
    if (o[i].d == 1 && o[i].f > 1) c.tiesT += o[i].f * (o[i].f - 1) / 2;
    for (std::size_t j = 0; j < o.size(); ++j) {
      // Only an event can be the earlier member of a pair, so censored i and self-pairs are
      // skipped.
      if (i == j || o[i].d != 1) continue;
      const double pw = o[i].f * o[j].f;
      // Two events at the same time count once as a time tie, through j > i, and never as
      // concordant or discordant.
      if (o[j].d == 1 && o[j].t == o[i].t) {
        if (j > i) c.tiesT += pw;
        continue;
      }
      // A censored j at i's exact time still counts as outliving i, so the pair is comparable.
      if (!(o[i].t < o[j].t || (o[i].t == o[j].t && o[j].d == 0))) continue;
      if (o[i].x > o[j].x) {
        c.conc += pw;
      } else if (o[i].x < o[j].x) {
        c.disc += pw;
      } else {
        c.tiesX += pw;
      }
    }
  }
  return c;
}

// The delta-method standard error as the ordered-pair formula states it.
inline double HarrellSE(const std::vector<Obs>& o) {
  // W is the total frequency weight, so the falling factorial K needs W > 3 to be positive.
  const std::size_t n = o.size();
  double W = 0;
  for (const auto& r : o) W += r.f;
  double Sab = 0, Sbb = 0, Qab = 0, Qbb = 0, Qx = 0, Rgg = 0, Rhh = 0, Rgh = 0;
  for (std::size_t j = 0; j < n; ++j) {
    double G = 0, H = 0;
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      // a is the sign of x_j - x_l. b is +1 when l has an event no later than t_j, minus 1 when j
      // has an event no later than t_l. For example, events at t_j = 2 and t_l = 5 give b = -1,
      // and two events at equal times give b = 0.
      const double a = o[j].x > o[l].x ? 1 : (o[j].x < o[l].x ? -1 : 0);
      const double b = ((o[l].t <= o[j].t && o[l].d == 1) ? 1 : 0) -
                       ((o[j].t <= o[l].t && o[j].d == 1) ? 1 : 0);
      const double pw = o[j].f * o[l].f;
      Sab += pw * a * b;
      Sbb += pw * b * b;
      Qab += pw * (a * b) * (a * b);
      Qbb += pw * b * b * b * b;
      Qx += pw * (a * b) * b * b;
      // G and H are row sums of the kernels over l for fixed j. Their squares give the sums over
      // triples that share a record.
      G += o[l].f * a * b;
      H += o[l].f * b * b;
    }
    Rgg += o[j].f * G * G;
    Rhh += o[j].f * H * H;
    Rgh += o[j].f * G * H;
  }
  const double K = W * (W - 1) * (W - 2) * (W - 3);
  const double N = 2 * (2 * W - 3) / (W * (W - 1));
  const double A = Sbb / (W * (W - 1)), B = Sab / (W * (W - 1));
  const double VB = (4 * Rgg - 2 * Qab - N * Sab * Sab) / K;
  const double VA = (4 * Rhh - 2 * Qbb - N * Sbb * Sbb) / K;
  const double CAB = (4 * Rgh - 2 * Qx - N * Sab * Sbb) / K;
  // This is the delta-method variance of the ratio B/A, from the variances and covariance of the
  // two U-statistics.
  const double V = (A * A * VB - 2 * A * B * CAB + B * B * VA) / (A * A * A * A);
  // Taking sqrt(0.25 V) halves the standard deviation of B/A. A non-positive variance, from too
  // few pairs or rounding, gives NaN.
  return V > 0 ? std::sqrt(0.25 * V) : std::nan("");
}

// The delta-method standard error of Harrell's C(x1) - C(x2) as the ordered-pair formula
// states it, with the kernel d = a1 - a2 in place of a (O(n^2)).
inline double HarrellDiffSE(const std::vector<Obs>& o, const std::vector<double>& x1,
                            const std::vector<double>& x2) {
  const std::size_t n = o.size();
  auto sign = [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); };
  double W = 0;
  for (const auto& r : o) W += r.f;
  double Sdb = 0, Sbb = 0, Qdd = 0, Rdd = 0, Rhh = 0, Rdh = 0;
  for (std::size_t j = 0; j < n; ++j) {
    double G = 0, H = 0;
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j) continue;
      // d is the difference of the two x signs, so it lies in [-2, 2]. It replaces a in every sum.
      const double d = sign(x1[j] - x1[l]) - sign(x2[j] - x2[l]);
      const double b = ((o[l].t <= o[j].t && o[l].d == 1) ? 1 : 0) -
                       ((o[j].t <= o[l].t && o[j].d == 1) ? 1 : 0);
      const double pw = o[j].f * o[l].f;
      Sdb += pw * d * b;
      Sbb += pw * b * b;
      Qdd += pw * (d * b) * (d * b);
      G += o[l].f * d * b;
      H += o[l].f * b * b;
    }
    Rdd += o[j].f * G * G;
    Rhh += o[j].f * H * H;
    Rdh += o[j].f * G * H;
  }
  const double K = W * (W - 1) * (W - 2) * (W - 3);
  const double N = 2 * (2 * W - 3) / (W * (W - 1));
  const double A = Sbb / (W * (W - 1)), B = Sdb / (W * (W - 1));
  const double VB = (4 * Rdd - 2 * Qdd - N * Sdb * Sdb) / K;
  // b only takes -1, 0 or 1, so b^4 = b^2 and b^3 = b. That makes Sbb and Sdb equal to the
  // fourth-moment and mixed sums HarrellSE keeps separately.
  const double VA = (4 * Rhh - 2 * Sbb - N * Sbb * Sbb) / K;
  const double CAB = (4 * Rdh - 2 * Sdb - N * Sdb * Sbb) / K;
  const double V = (A * A * VB - 2 * A * B * CAB + B * B * VA) / (A * A * A * A);
  return V > 0 ? std::sqrt(0.25 * V) : std::nan("");
}

// The censoring survival just before t: product over times s < t of (1 - censored(s)/R(s)).
inline double CensoringBefore(const std::vector<Obs>& o, double t) {
  std::vector<double> times;
  for (const auto& r : o) times.push_back(r.t);
  std::sort(times.begin(), times.end());
  // The product runs over distinct observed times, so tied records are handled in one step.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  double G = 1;
  for (double s : times) {
    if (s >= t) break;
    double c = 0, R = 0;
    for (const auto& r : o) {
      // R is the weight still at risk at s, including records ending at s. It is never zero,
      // because s is some record's time. Example: four records of weight 1, with one censored at s
      // = 1, give a factor of 3/4.
      if (r.t >= s) R += r.f;
      if (r.t == s && r.d == 0) c += r.f;
    }
    G *= 1 - c / R;
  }
  return G;
}

// Uno: events i before tau against every j with t_j > t_i, pair weight w_i w_j / G(t_i-)^2.
inline Counts Uno(const std::vector<Obs>& o, double tau) {
  Counts c;
  for (std::size_t i = 0; i < o.size(); ++i) {
    // Only events strictly before tau are anchors, each weighted by the censoring survival just
    // before its own time.
    if (o[i].d != 1 || !(o[i].t < tau)) continue;
    const double G = CensoringBefore(o, o[i].t);
    for (std::size_t j = 0; j < o.size(); ++j) {
      // j must outlive i strictly, so a record at i's exact time is never compared, even when
      // censored.
      if (!(o[j].t > o[i].t)) continue;
      const double pw = o[i].f * o[j].f / (G * G);
      if (o[i].x > o[j].x) {
        c.conc += pw;
      } else if (o[i].x < o[j].x) {
        c.disc += pw;
      } else {
        c.tiesX += pw;
      }
    }
  }
  return c;
}

inline double Estimate(const Counts& c) {
  // Ties on x count one half. With no comparable pairs the denominator is zero and the result is
  // 0/0.
  return (c.conc + 0.5 * c.tiesX) / (c.conc + c.disc + c.tiesX);
}

// The perturbation changes D_b of one source, step by step: replicate weights, the censoring
// influence M per record updated block by block, xyz + zyx by replicate loops, and the three
// pair sums by brute force over record pairs.
inline std::vector<double> PerturbChanges(const std::vector<Obs>& o, double tau,
                                          std::int64_t seed, int B, bool systematic) {
  const std::size_t n = o.size();
  std::vector<std::int64_t> first(n + 1, 0);
  // The prefix sums map record r to unit indices first[r] to first[r+1]-1. Frequencies are
  // truncated to integers, and h is the total unit count.
  for (std::size_t r = 0; r < n; ++r) first[r + 1] = first[r] + static_cast<std::int64_t>(o[r].f);
  const auto h = static_cast<std::size_t>(first[n]);
  std::vector<double> times;
  for (const auto& r : o) times.push_back(r.t);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // Unperturbed pair weights.
  std::vector<double> A(n, 0);
  // A holds 1/G(t_i-)^2 for anchor events and 0 otherwise. The sums lambda relies on that zero to
  // skip non-anchors.
  for (std::size_t i = 0; i < n; ++i) {
    if (o[i].d == 1 && o[i].t < tau) {
      const double G = CensoringBefore(o, o[i].t);
      A[i] = 1 / (G * G);
    }
  }
  auto sums = [&](const std::vector<double>& a, const std::vector<double>* xi) {
    Counts c;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] == 0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (!(o[j].t > o[i].t)) continue;
        // With xi null, pairs use record frequencies. Otherwise they use the per-record summed
        // replicate weights.
        const double wi = xi ? (*xi)[i] : o[i].f, wj = xi ? (*xi)[j] : o[j].f;
        const double pw = a[i] * wi * wj;
        if (o[i].x > o[j].x) {
          c.conc += pw;
        } else if (o[i].x < o[j].x) {
          c.disc += pw;
        } else {
          c.tiesX += pw;
        }
      }
    }
    return c;
  };
  const Counts c0 = sums(A, nullptr);
  const double X = Estimate(c0);
  RandomState st;
  zranui(&st, seed);
  std::vector<double> out;
  std::vector<double> u(h), xi(h);
  for (int b = 1; b <= B; ++b) {
    if (systematic) {
      // Stratified: u_k = (pi_b(k) + U_b) / h with a fresh permutation pi_b and offset U_b.
      double d[3];
      zranu(&st, 3, d);
      const std::uint64_t key = ReplicateWeights::SampleKey(d[0], d[1]);
      for (std::size_t j = 0; j < h; ++j) {
        u[j] = (static_cast<double>(ReplicateWeights::Stratum(j, h, key)) + d[2]) / static_cast<double>(h);
      }
    } else {
      zranu(&st, static_cast<std::int64_t>(h), u.data());
    }
    // Minus the log of a uniform gives an exponential weight with mean one for each unit.
    for (std::size_t j = 0; j < h; ++j) xi[j] = -std::log(u[j]);
    std::vector<double> M(n, 0), P(n, 0);
    // s[j] is 0 before j's time, 2 at its own event time, and 1 once it is out of the compensator.
    std::vector<int> s(n, 0);
    double R = 0;
    for (const auto& r : o) R += r.f;
    double qPrev = 0, RPrev = R;
    const double hh = static_cast<double>(h);
    for (double t : times) {
      double c = 0, tot = 0;
      for (const auto& r : o) {
        if (r.t == t) {
          tot += r.f;
          if (r.d == 0) c += r.f;
        }
      }
      // q uses R before this time's records leave the risk set.
      const double q = c / R;
      for (std::size_t j = 0; j < n; ++j) {
        // The hazard of the previous time is charged on this step, to records not yet marked 1.
        // Event records, marked 2, therefore receive the charge for their own time here. A record
        // censored at a time is marked 1 at that time, so it never receives that time's charge.
        if (s[j] != 1) M[j] -= qPrev * hh / RPrev;
        if (s[j] == 2) s[j] = 1;
      }
      double xz = 0;  // xyz + zyx over replicates
      for (std::size_t r = 0; r < n; ++r) {
        for (auto k = static_cast<std::size_t>(first[r]); k < static_cast<std::size_t>(first[r + 1]);
             ++k) {
          for (std::size_t l = 0; l < h; ++l) {
            if (l != k) xz += M[r] * xi[k] * xi[l];
          }
        }
      }
      // delta averages M[record(k)] xi_k xi_l over ordered distinct unit pairs, so it needs h > 1.
      const double delta = xz / (hh * (hh - 1));
      for (std::size_t i = 0; i < n; ++i) {
        if (o[i].t != t) continue;
        // Anchors at t use delta from before this time's censoring jump. P scales their weight as
        // 1/(1-delta)^2.
        if (o[i].d == 1 && t < tau) P[i] = 1 / ((1 - delta) * (1 - delta));
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (o[i].t != t) continue;
        // A censored record at t gets the jump (h/R)(1-q), scaled by unit count like the
        // compensator.
        if (o[i].d == 0) M[i] += (hh / R) * (1 - q);
        s[i] = o[i].d == 1 ? 2 : 1;
      }
      RPrev = R;
      R -= tot;
      qPrev = q;
    }
    std::vector<double> Astar(n), Xi(n, 0);
    for (std::size_t i = 0; i < n; ++i) Astar[i] = P[i] * A[i];
    for (std::size_t r = 0; r < n; ++r) {
      for (auto k = static_cast<std::size_t>(first[r]); k < static_cast<std::size_t>(first[r + 1]);
           ++k) {
        // Xi collapses unit weights back to records for the record-weight sum c2.
        Xi[r] += xi[k];
      }
    }
    const Counts c1 = sums(Astar, nullptr), c2 = sums(A, &Xi);
    const double T1 = c1.conc + c1.disc + c1.tiesX;
    // Every term is a sum of deviations of pair outcomes from X. Because X = Estimate(c0), the c0
    // deviations add to zero, so the middle term vanishes up to rounding. The last term carries
    // the censoring-weight change c1, divided by its own total T1.
    out.push_back((c2.conc * (1 - X) + c2.tiesX * (0.5 - X) - c2.disc * X) /
                      (c0.conc + c0.disc + c0.tiesX) -
                  (c0.conc * (1 - X) - c0.disc * X + c0.tiesX * (0.5 - X)) / T1 +
                  (c1.conc * (1 - X) - c1.disc * X + c1.tiesX * (0.5 - X)) / T1);
  }
  return out;
}

}  // namespace kav::oracle
