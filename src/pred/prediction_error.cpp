// The Brier score with its influence function, differences, IPA, the integrated Brier score
// and calibration (see prediction_error.h for the formulas).
#include "pred/prediction_error.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "fit/cox.h"
#include "numeric/kernels.h"

namespace kav::pred {

namespace {

// Frequencies are truncated toward zero, so 2.9 counts as 2 and 0.7 as 0; a NaN frequency fails
// !(f >= 1) as well. A weight of 0 marks the row as unused everywhere below.
double UsableWeight(const Sample& s, std::size_t i) {
  const double f = s.freq.empty() ? 1.0 : std::trunc(s.freq[i]);
  if (!std::isfinite(s.time[i]) || !std::isfinite(s.event[i]) || !(f >= 1)) return 0;
  return f;
}

// NaN fails both comparisons, so a missing prediction counts as invalid.
bool ValidSurvival(double v) { return v >= 0 && v <= 1; }

// sd(phi) / sqrt(N) from ss = sum f phi^2 (phi has mean 0): sqrt(ss / (N - 1)) / sqrt(N).
double StandardError(const SampleSums& sums, double ss) {
  const double n = sums.Total();
  // With N <= 1 the N - 1 divisor is zero or negative, so the error is NaN.
  return n > 1 ? std::sqrt(ss / (n - 1) / n) : std::nan("");
}

}  // namespace

// Three passes: the used rows' weights and totals; then the used rows sorted by time and merged
// into distinct times with their event and censored weights; then the risk sets and both
// Kaplan-Meier products walked forward. Unused rows keep weight 0 and time index -1.
SampleSums::SampleSums(const Sample& s) {
  const std::size_t n = s.time.size();
  weight_.assign(n, 0);
  index_.assign(n, -1);
  event_.assign(n, 0);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    weight_[i] = UsableWeight(s, i);
    if (weight_[i] == 0) continue;
    event_[i] = s.event[i] != 0 ? 1 : 0;
    rows.push_back(i);
    total_ += weight_[i];
    if (event_[i] != 0) events_ += weight_[i];
  }
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return s.time[a] < s.time[b]; });
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double t = s.time[rows[k]];
    if (u_.empty() || u_.back() != t) {
      u_.push_back(t);
      d_.push_back(0);
      c_.push_back(0);
    }
    index_[rows[k]] = static_cast<std::int64_t>(u_.size()) - 1;
    (event_[rows[k]] != 0 ? d_.back() : c_.back()) += weight_[rows[k]];
  }
  const std::size_t m = u_.size();
  y_.resize(m);
  yc_.resize(m);
  g_.resize(m);
  s_.resize(m);
  // atRisk is the weight with T >= u[j]; yc removes the events at u[j], so the censoring product
  // sees events first. Example: total 10 with d = 2 and c = 1 at the first time gives Y = 10, yc =
  // 8, S = 0.8, G = 1 - 1/8 = 0.875, and 7 still at risk.
  double atRisk = total_, g = 1, km = 1;
  for (std::size_t j = 0; j < m; ++j) {
    y_[j] = atRisk;
    yc_[j] = atRisk - d_[j];
    km *= 1 - d_[j] / atRisk;
    // Since d + c <= Y, yc is 0 only when c is 0, so this guard also skips a 0/0.
    if (c_[j] > 0) g *= 1 - c_[j] / yc_[j];
    s_[j] = km;
    g_[j] = g;
    atRisk -= d_[j] + c_[j];
  }
}

std::int64_t SampleSums::IndexAtOrBefore(double t) const {
  // upper_bound finds the first time > t; one step back is the last time <= t, or -1 when t
  // precedes u[0].
  return static_cast<std::int64_t>(std::upper_bound(u_.begin(), u_.end(), t) - u_.begin()) - 1;
}

double SampleSums::CensoringAt(double t) const {
  const std::int64_t j = IndexAtOrBefore(t);
  return j < 0 ? 1.0 : g_[static_cast<std::size_t>(j)];
}

double SampleSums::CensoringBefore(double t) const {
  // lower_bound finds the first time >= t, so one step back excludes t itself and gives G(t-).
  const std::int64_t j = static_cast<std::int64_t>(std::lower_bound(u_.begin(), u_.end(), t) - u_.begin()) - 1;
  return j < 0 ? 1.0 : g_[static_cast<std::size_t>(j)];
}

double SampleSums::SurvivalAt(double t) const {
  const std::int64_t j = IndexAtOrBefore(t);
  return j < 0 ? 1.0 : s_[static_cast<std::size_t>(j)];
}

BrierValue BrierScore(const SampleSums& sums, double t, std::span<const double> survival, bool influence) {
  BrierValue out;
  const std::size_t n = sums.Rows();
  // Checks run in order: bad time, no used row (the default status), no events, then t not
  // strictly before the last distinct time, so a t equal to the last time is refused.
  if (!std::isfinite(t) || t < 0) {
    out.status = kPredBadTime;
    return out;
  }
  if (sums.Total() <= 0) return out;
  if (sums.Events() <= 0) {
    out.status = kPredNoEvents;
    return out;
  }
  if (!(t < sums.LastTime())) {
    out.status = kPredAfterFollowUp;
    return out;
  }
  const std::vector<double>& u = sums.Times();
  const std::size_t m = u.size();
  const double gt = sums.CensoringAt(t);
  // a_i (per replicate) and the case sums per distinct time.
  std::vector<double> a(n, 0), caseA(m, 0);
  double total = 0, controls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = sums.Weight(i);
    if (f == 0) continue;
    const double si = survival[i];
    // One invalid prediction of a used row refuses the whole score; predictions of unused rows are
    // never read.
    if (!ValidSurvival(si)) {
      out.status = kPredNoPrediction;
      return out;
    }
    const std::size_t j = static_cast<std::size_t>(sums.TimeIndex(i));
    const double ti = u[j];
    // Rows censored at or before t match neither branch: a_i stays 0, but their weight still
    // counts in N.
    if (ti <= t && sums.IsEvent(i)) {
      // G(T_i-): G at the distinct time before T_i.
      const double g = j == 0 ? 1.0 : sums.CensoringAt(u[j - 1]);
      a[i] = si * si / g;
      caseA[j] += f * a[i];
    } else if (ti > t) {
      a[i] = (1 - si) * (1 - si) / gt;
      controls += f * a[i];
    }
    total += f * a[i];
  }
  out.brier = total / sums.Total();
  out.status = kPredOk;
  if (!influence) return out;
  // The censoring term linearizes 1/G through the Nelson-Aalen hazard of the censoring with
  // the full risk set Y (rows with T >= u): dLambda_C(u) = C(u) / Y(u). L2[j] = sum_{l <= j}
  // C_l / Y_l^2; the case sums above an index A>[j] = sum_{l > j} caseA[l] and the prefix
  // P[j] = sum_{l <= j} caseA[l] L2[l - 1]. For a case j (s = T_j-) and row k the compensator
  // runs to min(T_j-, T_k): L2[j - 1] when T_j <= T_k, L2[k's index] when T_j > T_k.
  const std::vector<double>& y = sums.AtRisk();
  const std::vector<double>& c = sums.Censored();
  std::vector<double> l2(m), above(m), prefix(m);
  double acc = 0, pre = 0;
  // prefix pairs each case at index l with L2[l - 1], its compensator up to T_l-.
  for (std::size_t j = 0; j < m; ++j) {
    acc += c[j] / (y[j] * y[j]);
    l2[j] = acc;
    pre += caseA[j] * (j == 0 ? 0.0 : l2[j - 1]);
    prefix[j] = pre;
  }
  double suf = 0;
  // Counts down with an unsigned index; above[j] leaves out caseA[j], so it sums the cases
  // strictly after u[j].
  for (std::size_t j = m; j-- > 0;) {
    above[j] = suf;
    suf += caseA[j];
  }
  // -1 when t precedes every time, so controls then get no compensator.
  const std::int64_t jt = sums.IndexAtOrBefore(t);
  out.influence.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (sums.Weight(k) == 0) continue;
    const std::int64_t idx = sums.TimeIndex(k);
    const std::size_t j = static_cast<std::size_t>(idx);
    const double jump = sums.IsEvent(k) ? 0.0 : 1.0 / y[j];  // dN^C_k(T_k) / Y(T_k)
    // Controls share s = t.
    const std::int64_t jmin = std::min(jt, idx);
    // Row k's censoring jump counts for the controls only if T_k <= t; their compensator runs to
    // the earlier of t and T_k.
    double term = controls * ((u[j] <= t ? jump : 0.0) - (jmin < 0 ? 0.0 : l2[static_cast<std::size_t>(jmin)]));
    // Cases: s = T_j-.
    term += above[j] * jump - prefix[j] - l2[j] * above[j];
    out.influence[k] = a[k] - out.brier + term;
  }
  double ss = 0;
  for (std::size_t k = 0; k < n; ++k) ss += sums.Weight(k) * out.influence[k] * out.influence[k];
  out.se = StandardError(sums, ss);
  return out;
}

Difference Differ(const SampleSums& sums, const BrierValue& a, const BrierValue& b) {
  Difference d;
  // The value needs both scores valid; it is set even without influence functions, which leaves ok
  // false and se 0.
  if (a.status != kPredOk || b.status != kPredOk) return d;
  d.value = a.brier - b.brier;
  if (a.influence.size() != sums.Rows() || b.influence.size() != sums.Rows()) return d;
  double ss = 0;
  for (std::size_t k = 0; k < sums.Rows(); ++k) {
    const double v = a.influence[k] - b.influence[k];
    ss += sums.Weight(k) * v * v;
  }
  d.se = StandardError(sums, ss);
  // A zero or NaN standard error (N <= 1) leaves chiSq and p at 0 and ok false.
  if (d.se > 0) {
    d.chiSq = d.value * d.value / (d.se * d.se);
    d.p = zpgx2(1, d.chiSq);
    d.ok = true;
  }
  return d;
}

IpaValue Ipa(const SampleSums& sums, const BrierValue& model, const BrierValue& null) {
  IpaValue r;
  // null.brier must be positive; a zero or NaN denominator returns ok false. Example: model 0.15
  // and null 0.20 give IPA 0.25.
  if (model.status != kPredOk || null.status != kPredOk || !(null.brier > 0)) return r;
  r.ok = true;
  r.ipa = 1 - model.brier / null.brier;
  if (model.influence.size() != sums.Rows() || null.influence.size() != sums.Rows()) return r;
  // d(1 - a/b) = -da/b + a db/b^2.
  double ss = 0;
  for (std::size_t k = 0; k < sums.Rows(); ++k) {
    const double v = -model.influence[k] / null.brier + model.brier * null.influence[k] / (null.brier * null.brier);
    ss += sums.Weight(k) * v * v;
  }
  r.se = StandardError(sums, ss);
  return r;
}

IntegratedValue IntegratedBrier(const SampleSums& sums, const SurvivalAt& survivalAt, double tau) {
  IntegratedValue r;
  if (!std::isfinite(tau) || !(tau > 0)) {
    r.status = kPredBadTime;
    return r;
  }
  if (sums.Total() <= 0) return r;
  if (sums.Events() <= 0) {
    r.status = kPredNoEvents;
    return r;
  }
  // tau may equal the last time here, unlike BrierScore's t, because every grid point stays below
  // tau and so below the last time.
  if (!(tau <= sums.LastTime())) {
    r.status = kPredAfterFollowUp;
    return r;
  }
  // The grid is 0 and the positive distinct times below tau. Example: times 1, 3, 5 and tau 4 give
  // grid 0, 1, 3 with widths 1, 2, 1, so IBS = (BS(0) + 2 BS(1) + BS(3)) / 4.
  std::vector<double> grid{0.0};
  for (double v : sums.Times()) {
    if (v > 0 && v < tau) grid.push_back(v);
  }
  std::vector<double> surv(sums.Rows());
  double area = 0;
  for (std::size_t g = 0; g < grid.size(); ++g) {
    const double next = g + 1 < grid.size() ? grid[g + 1] : tau;
    survivalAt(grid[g], surv);
    const BrierValue b = BrierScore(sums, grid[g], surv, false);
    // The first grid time that fails stops the integral with that time's status.
    if (b.status != kPredOk) {
      r.status = b.status;
      return r;
    }
    area += b.brier * (next - grid[g]);
  }
  r.ibs = area / tau;
  r.status = kPredOk;
  return r;
}

namespace {

// 1 - KM(t) over the rows `rows` of the sample; false when none of them is under observation
// after t (the estimate would rest on nobody).
bool ObservedRisk(const Sample& s, const std::vector<std::size_t>& rows, double t, double* risk) {
  std::vector<std::size_t> r = rows;
  std::sort(r.begin(), r.end(), [&](std::size_t a, std::size_t b) { return s.time[a] < s.time[b]; });
  double atRisk = 0;
  bool after = false;
  for (std::size_t i : r) {
    atRisk += UsableWeight(s, i);
    if (s.time[i] > t) after = true;
  }
  if (!after) return false;
  double km = 1;
  for (std::size_t k = 0; k < r.size();) {
    const double ti = s.time[r[k]];
    // Only times up to t step the product; km stays 1 when every row lies after t.
    if (ti > t) break;
    double d = 0, all = 0;
    // Rows tied at ti are counted together; events and censored leave the risk set only after the
    // step.
    for (; k < r.size() && s.time[r[k]] == ti; ++k) {
      const double f = UsableWeight(s, r[k]);
      all += f;
      if (s.event[r[k]] != 0) d += f;
    }
    km *= 1 - d / atRisk;
    atRisk -= all;
  }
  *risk = 1 - km;
  return true;
}

}  // namespace

// Works from the Sample directly, not from SampleSums: it gathers the used rows, then the overall
// observed and expected risks, then the groups.
Calibration CalibrationAt(const Sample& s, double t, std::span<const double> survival, int groups) {
  Calibration out;
  if (!std::isfinite(t) || t < 0 || groups < 1) {
    out.status = kPredBadTime;
    return out;
  }
  std::vector<std::size_t> rows;
  double total = 0, events = 0, expected = 0;
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    const double f = UsableWeight(s, i);
    if (f == 0) continue;
    if (!ValidSurvival(survival[i])) {
      out.status = kPredNoPrediction;
      return out;
    }
    rows.push_back(i);
    total += f;
    if (s.event[i] != 0) events += f;
    expected += f * (1 - survival[i]);
  }
  if (rows.empty()) return out;
  if (events == 0) {
    out.status = kPredNoEvents;
    return out;
  }
  double observed = 0;
  if (!ObservedRisk(s, rows, t, &observed)) {
    out.status = kPredAfterFollowUp;
    return out;
  }
  out.expected = expected / total;
  out.observed = observed;
  out.ratio = out.expected > 0 ? observed / out.expected : std::nan("");
  // Ascending predicted risk = descending survival; equal risks stay in one group.
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return survival[a] > survival[b]; });
  // Runs of equal predicted survival are added to the current group; a group closes once its
  // cumulative weight reaches its share g/groups of the total.
  std::vector<std::size_t> members;
  CalibrationGroup cg;
  double cum = 0;
  int g = 0;
  for (std::size_t k = 0; k < rows.size();) {
    const double v = survival[rows[k]];
    for (; k < rows.size() && survival[rows[k]] == v; ++k) {
      const double f = UsableWeight(s, rows[k]);
      members.push_back(rows[k]);
      cum += f;
      cg.weight += f;
      cg.predicted += f * (1 - v);
    }
    // A run of equal survival is never split. The 1e-12 allowance lets a cumulative weight that
    // equals a share up to rounding close the group, and the last run always closes one. Example:
    // total 10 in 4 groups has shares 2.5, 5, 7.5; runs ending at 3, 8 and 10 close three groups,
    // since the run to 8 passes both 5 and 7.5 and g jumps to 3.
    if (cum >= total * static_cast<double>(g + 1) / groups * (1 - 1e-12) || k == rows.size()) {
      cg.predicted /= cg.weight;
      // observedOk is false when no member is observed after t; observed then keeps 0.
      cg.observedOk = ObservedRisk(s, members, t, &cg.observed);
      out.groups.push_back(cg);
      members.clear();
      cg = CalibrationGroup{};
      while (g < groups - 1 && cum >= total * static_cast<double>(g + 1) / groups * (1 - 1e-12)) ++g;
    }
  }
  out.status = kPredOk;
  return out;
}

// Fits a one-covariate Cox model with the score as its only column (p = 1); the slope is its
// coefficient and se the square root of its variance, cov[0].
Slope CalibrationSlope(const Sample& s, std::span<const double> score, fit::Ties ties, std::span<const std::int64_t> strata) {
  Slope r;
  fit::CoxData d;
  d.strata = strata;
  d.time = s.time;
  d.event = s.event;
  d.freq = s.freq;
  d.x = score;
  d.p = 1;
  const fit::CoxFit f = fit::FitCox(d, ties);
  if (f.status != fit::kFitConverged || f.estimate.empty()) return r;
  r.ok = true;
  r.slope = f.estimate[0];
  r.se = std::sqrt(f.cov[0]);
  return r;
}

}  // namespace kav::pred
