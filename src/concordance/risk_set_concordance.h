// Harrell's concordance over explicit risk sets: pairs compared only within a stratum, and for
// (start, stop] rows each event compared with the rows at risk at its time. The counts and the
// infinitesimal-jackknife variance are those of R's survival::concordance (timewt = "n").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kav {

// The rows of one BY group. start empty: every row is at risk from time zero on (one survival
// time per row); stratum empty: one stratum. freq holds whole-number frequencies: a row of
// frequency f stands for f identical rows (replicates).
struct RiskSetRows {
  std::span<const double> start;
  std::span<const double> stop;
  std::span<const std::uint8_t> event;
  std::span<const double> freq;
  std::span<const std::int64_t> stratum;
};

// Pair counts (frequency-weighted) of one predictor, concordant meaning a higher score for the
// earlier event, and the estimate with its standard error.
struct RiskSetConcordance {
  double concordant = 0, discordant = 0, tiedX = 0;
  double tiedY = 0;   // pairs of events at one time in one stratum (those tied in x included)
  double tiedXY = 0;  // the part of tiedY tied in the predictor too
  double estimate = 0;  // (concordant + tiedX / 2) / (concordant + discordant + tiedX); NaN without a pair
  double stdErr = 0;    // sqrt of the sum over replicates of dfbeta^2; NaN without a pair
};

// Counts, estimate and standard error of the predictor `score` (one value per row). For every
// event row i at time t the comparable rows are the rows j != i of its stratum with
// start_j < t <= stop_j that are not events at t (a row censored at t counts as surviving
// longer); two events at one time are tied in time, never concordant. The strata add their
// counts, and the estimate is formed once from the sums.
//
// Standard error: the influence of a replicate of row r on the counts is its pairs, I_c(r),
// I_d(r), I_x(r) (the frequency weight of its concordant, discordant and x-tied partners);
//   dfbeta(r) = ((I_c - I_d) - (I_c + I_d + I_x) * s) / (2 N),  s = (C - D) / N, N = C + D + X,
// and V = sum over rows of f_r dfbeta(r)^2 (every replicate its own unit), as R's
// concordance gives for rows that are each listed f_r times. When dfbeta is given it receives
// dfbeta(r) of one replicate of every row (the difference of two predictors uses it).
// O(n log n): one backward sweep in time per stratum with two rank trees (the rows at risk,
// the events passed), rows leaving at their start time.
[[nodiscard]] RiskSetConcordance RiskSetHarrell(const RiskSetRows& rows, std::span<const double> score,
                                                std::vector<double>* dfbeta = nullptr);

}  // namespace kav
