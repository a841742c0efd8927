// Prediction error of survival predictions: the inverse-probability-of-censoring weighted
// Brier score at a time with its influence function (the censoring Kaplan-Meier's part
// included), the index of prediction accuracy, differences between sources, the integrated
// Brier score, and calibration in groups of predicted risk. Works on plain arrays: the caller
// gives each row's predicted survival at the time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fit/cox.h"

namespace kav::pred {

// Statuses of an estimate. Anything but kPredOk comes with missing values.
inline constexpr int kPredOk = 0;
inline constexpr int kPredNoRows = 1;          // no usable row
inline constexpr int kPredNoEvents = 2;        // the rows have no event
inline constexpr int kPredAfterFollowUp = 3;   // no row is still under observation after t
inline constexpr int kPredNoPrediction = 4;    // a predicted survival is missing or outside [0, 1]
inline constexpr int kPredBadTime = 5;         // t is negative or not finite

// The evaluation rows: time, event (non-zero: event at time) and frequency (empty: all 1). A
// row is used when time and event are finite and the frequency, truncated to an integer, is at
// least 1 (replicate counts, as the fitters count them).
struct Sample {
  std::span<const double> time, event, freq;
};

// The sums over the distinct times of a sample that every estimator shares: at-risk weight Y,
// event weight D and censored weight C at each distinct time u[m], ascending; the censoring
// Kaplan-Meier G(t) = prod_{u_m <= t} (1 - C_m / Y_m) (at a time with both, events come
// first: a row censored at an event time was at risk of that event) and the Kaplan-Meier of
// the data S(t) = prod_{u_m <= t} (1 - D_m / Y_m). O(n log n) to build.
class SampleSums {
 public:
  explicit SampleSums(const Sample& s);
  [[nodiscard]] std::size_t Rows() const { return weight_.size(); }
  [[nodiscard]] double Total() const { return total_; }
  [[nodiscard]] double Events() const { return events_; }
  [[nodiscard]] double LastTime() const { return u_.empty() ? 0.0 : u_.back(); }
  // Index of the last distinct time <= t, -1 before the first.
  [[nodiscard]] std::int64_t IndexAtOrBefore(double t) const;
  [[nodiscard]] double CensoringAt(double t) const;      // G(t)
  [[nodiscard]] double CensoringBefore(double t) const;  // G(t-)
  [[nodiscard]] double SurvivalAt(double t) const;       // Kaplan-Meier of the data at t
  // Row i's weight (0 for an unused row) and the index of its distinct time.
  [[nodiscard]] double Weight(std::size_t i) const { return weight_[i]; }
  [[nodiscard]] std::int64_t TimeIndex(std::size_t i) const { return index_[i]; }
  [[nodiscard]] const std::vector<double>& Times() const { return u_; }
  [[nodiscard]] const std::vector<double>& AtRisk() const { return y_; }
  [[nodiscard]] const std::vector<double>& Censored() const { return c_; }
  [[nodiscard]] const std::vector<double>& CensoringAtRisk() const { return yc_; }
  [[nodiscard]] bool IsEvent(std::size_t i) const { return event_[i] != 0; }

 private:
  std::vector<double> u_, y_, yc_, d_, c_, g_, s_;  // g_, s_: G and S at u[m]
  std::vector<double> weight_;
  std::vector<std::int64_t> index_;
  std::vector<std::uint8_t> event_;
  double total_ = 0, events_ = 0;
};

// The Brier score of one source at one time t:
//   BS(t) = (1/N) sum_i f_i [ 1{T_i <= t, event_i} S_i(t)^2 / G(T_i-) + 1{T_i > t} (1 - S_i(t))^2 / G(t) ]
// (N = sum f_i; rows censored at or before t weigh nothing). With a_i the bracket, its
// influence function under a marginal censoring model is
//   phi_k = a_k - BS + sum_j f_j a_j h_k(s_j),
//   h_k(s) = 1{T_k <= s, censored_k} / Y(T_k) - sum_{u <= min(s, T_k)} C(u) / Y(u)^2,
// with s_j = T_j- for a case and t for a control: 1/G(s) is linearized as exp(Lambda_C(s)),
// Lambda_C the Nelson-Aalen hazard of the censoring over the full risk set Y (rows with
// T >= u), whose influence is the integral of row k's censoring martingale over [0, s]
// divided by Y/N; this first-order form is what riskRegression's Score uses. The standard
// error is sd(phi) / sqrt(N) = sqrt(sum f_k phi_k^2 / (N - 1) / N). O(n) given the sums.
struct BrierValue {
  int status = kPredNoRows;
  double brier = 0, se = 0;
  std::vector<double> influence;  // phi per row (0 for an unused row); empty unless asked
};
[[nodiscard]] BrierValue BrierScore(const SampleSums& sums, double t, std::span<const double> survival,
                                    bool influence);

// A difference of two estimates from their influence functions: value a - b, its standard
// error and the Wald chi-square (1 df) with its p-value.
struct Difference {
  double value = 0, se = 0, chiSq = 0, p = 0;
  bool ok = false;
};
[[nodiscard]] Difference Differ(const SampleSums& sums, const BrierValue& a, const BrierValue& b);

// The index of prediction accuracy 1 - BS(model) / BS(null) and its delta-method standard
// error from both influence functions (se 0 when either has none).
struct IpaValue {
  bool ok = false;
  double ipa = 0, se = 0;
};
[[nodiscard]] IpaValue Ipa(const SampleSums& sums, const BrierValue& model, const BrierValue& null);

// The integrated Brier score (1/tau) int_0^tau BS(u) du, BS taken as a right-continuous step
// function on 0 and the sample's distinct times below tau: exact for predictions that change
// only at those times (the Kaplan-Meier of the sample, a Cox model on the data it was fitted
// on), a step approximation otherwise. survivalAt(u, out) fills every row's predicted survival
// at u. O(m n) for m distinct times below tau.
using SurvivalAt = std::function<void(double u, std::span<double> out)>;
struct IntegratedValue {
  int status = kPredNoRows;
  double ibs = 0;
};
[[nodiscard]] IntegratedValue IntegratedBrier(const SampleSums& sums, const SurvivalAt& survivalAt, double tau);

// Calibration at t: rows ordered by predicted risk 1 - S_i(t) and cut into `groups` groups of
// (as near as possible) equal weight, rows of equal risk kept together; per group the mean
// predicted risk and the observed risk 1 - KM(t) of the group's rows (missing when the group
// has nobody under observation after t); overall the observed risk of the sample over the mean
// predicted risk (observed / expected).
struct CalibrationGroup {
  double weight = 0, predicted = 0, observed = 0;
  bool observedOk = false;
};
struct Calibration {
  int status = kPredNoRows;
  std::vector<CalibrationGroup> groups;
  double observed = 0, expected = 0, ratio = 0;
};
[[nodiscard]] Calibration CalibrationAt(const Sample& s, double t, std::span<const double> survival, int groups);

// The calibration slope: the coefficient of `score` (a linear predictor on the scale of a log
// hazard ratio) in a Cox model with the given ties fitted on the sample; 1 for a model whose
// relative risks hold on the sample (exactly 1 for a Cox model on the rows it was fitted on,
// with its own ties), below 1 for overfitted ones. A stratified model's slope is fitted within
// its strata (`strata`: a stratum id per row, or empty). ok false when the fit fails.
struct Slope {
  bool ok = false;
  double slope = 0, se = 0;
};
[[nodiscard]] Slope CalibrationSlope(const Sample& s, std::span<const double> score,
                                     fit::Ties ties = fit::Ties::kBreslow, std::span<const std::int64_t> strata = {});

}  // namespace kav::pred
