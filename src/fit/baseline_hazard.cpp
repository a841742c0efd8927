// Breslow's and the Efron-type baseline cumulative hazard of a Cox fit, and the survival
// functions of the AFT distributions at a linear predictor.
#include "fit/baseline_hazard.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "fit/aft_distribution.h"
#include "numeric/distributions.h"

namespace kav::fit {

double BaselineHazard::At(double t) const {
  // The last event time <= t.
  const auto it = std::upper_bound(time.begin(), time.end(), t);
  if (it == time.begin()) return 0;
  return cumHaz[static_cast<std::size_t>(it - time.begin()) - 1];
}

double BaselineHazard::Survival(double t, double eta) const {
  return std::exp(-At(t) * std::exp(eta - centre));
}

namespace {

// The usable rows (as FitCox screens them) with their linear predictor and replicate count,
// and the frequency-weighted mean of x'b over them (the centre).
struct UsableRows {
  std::vector<std::size_t> rows;
  std::vector<double> eta, w;
  double centre = 0;
};

UsableRows Screen(const CoxData& data, std::span<const double> beta) {
  UsableRows u;
  const std::size_t n = data.time.size();
  const std::size_t p = static_cast<std::size_t>(data.p);
  if (beta.size() < p || data.x.size() < n * p) return u;
  u.eta.assign(n, 0);
  u.w.assign(n, 0);
  double sumW = 0, sumWEta = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = data.freq.empty() ? 1.0 : std::trunc(data.freq[i]);
    if (!std::isfinite(data.time[i]) || !std::isfinite(data.event[i]) || !(f >= 1)) continue;
    if (!data.strata.empty() && data.strata[i] < 0) continue;
    double e = 0;
    bool ok = true;
    for (std::size_t j = 0; j < p; ++j) {
      const double v = data.x[i * p + j];
      if (!std::isfinite(v)) ok = false;
      if (beta[j] != 0) e += v * beta[j];
    }
    if (!ok || !std::isfinite(e)) continue;
    u.rows.push_back(i);
    u.eta[i] = e;
    u.w[i] = f;
    sumW += f;
    sumWEta += f * e;
  }
  if (!u.rows.empty()) u.centre = sumWEta / sumW;
  return u;
}

// The step function over `rows` (one risk set: a stratum, or all rows) at the given centre.
BaselineHazard HazardOver(const CoxData& data, const UsableRows& u, std::vector<std::size_t> rows, Ties ties) {
  BaselineHazard out;
  out.centre = u.centre;
  // Descending time; at equal times the order does not matter (a tie's risk set holds all).
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return data.time[a] > data.time[b]; });
  const bool efron = ties == Ties::kEfron;
  std::vector<double> times, increments;
  double atRisk = 0;  // sum over time >= current of w r
  for (std::size_t k = 0; k < rows.size();) {
    const double t = data.time[rows[k]];
    double d = 0, riskD = 0;
    std::size_t e = k;
    for (; e < rows.size() && data.time[rows[e]] == t; ++e) {
      const std::size_t i = rows[e];
      const double r = u.w[i] * std::exp(u.eta[i] - out.centre);
      atRisk += r;
      if (data.event[i] != 0) {
        d += u.w[i];
        riskD += r;
      }
    }
    k = e;
    if (d == 0) continue;
    double dh = 0;
    if (efron && d > 1) {
      // d replicate events share the tie: the l-th sees the risk set less l/d of the tie.
      const auto nd = static_cast<std::int64_t>(d);
      for (std::int64_t l = 0; l < nd; ++l) dh += 1.0 / (atRisk - (static_cast<double>(l) / d) * riskD);
    } else {
      dh = d / atRisk;
    }
    times.push_back(t);
    increments.push_back(dh);
  }
  // Ascending time, cumulative.
  std::reverse(times.begin(), times.end());
  std::reverse(increments.begin(), increments.end());
  out.time = std::move(times);
  out.cumHaz.resize(increments.size());
  std::partial_sum(increments.begin(), increments.end(), out.cumHaz.begin());
  return out;
}

}  // namespace

BaselineHazard CoxBaselineHazard(const CoxData& data, std::span<const double> beta, Ties ties) {
  CoxData all = data;
  all.strata = {};
  UsableRows u = Screen(all, beta);
  if (u.rows.empty()) return {};
  return HazardOver(all, u, u.rows, ties);
}

std::vector<BaselineHazard> CoxStrataBaselineHazards(const CoxData& data, std::span<const double> beta, Ties ties) {
  if (data.strata.empty()) return {CoxBaselineHazard(data, beta, ties)};
  if (data.strata.size() != data.time.size()) return {};
  std::int64_t top = -1;
  for (std::int64_t s : data.strata) top = std::max(top, s);
  const UsableRows u = Screen(data, beta);
  std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(top + 1));
  for (std::size_t i : u.rows) members[static_cast<std::size_t>(data.strata[i])].push_back(i);
  std::vector<BaselineHazard> out;
  out.reserve(members.size());
  for (std::vector<std::size_t>& rows : members) out.push_back(HazardOver(data, u, std::move(rows), ties));
  return out;
}

double AftSurvival(AftDist dist, double eta, double scale, double shape, double t) {
  const AftDistribution& d = AftDistributionOf(dist);
  double y = t;
  if (d.logTime) {
    if (!(t > 0)) return 1.0;
    y = std::log(t);
  }
  const double z = (y - eta) / scale;
  const double parms[2] = {shape, 0.0};
  double v = 0;
  if (d.nll(kCensorRight, &z, parms, &v) != 0) {
    // Past the overflow point of the routine the survival underflows to 0.
    return z > 0 ? 0.0 : std::nan("");
  }
  return std::exp(-v);
}

}  // namespace kav::fit
