// The distributions of the accelerated-failure-time fit as one table: each row (one file
// aft_<name>.cpp per distribution) holds what the fit, the DIST= option, the store and the
// parameter table need of it; the stored model code is mapped to a row here and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "numeric/distributions.h"

namespace kav::fit {

struct AftFit;

// The one numbering of the distributions: the position of the row in the table
// (AftDistributions()[static_cast<int>(d)].id == d).
enum class AftDist : int {
  kWeibull = 0,
  kExponential = 1,
  kLognormal = 2,
  kLoglogistic = 3,
  kGamma = 4,
  kNormal = 5,
  kLogistic = 6,
};

// One row of the parameter estimates after the regression coefficients: an estimated
// parameter shows DF 1, its standard error and confidence limits; a fixed one DF 0 and its value.
struct AftParameterRow {
  const char* name = "";
  const char* label = "";
  bool estimated = true;
  double estimate = 0, stdErr = 0, lower = 0, upper = 0;
};

// Rows a distribution adds after "Scale", from the fit and the normal quantile z of the limits.
using AftRowsFn = void (*)(const AftFit& fit, double z, std::vector<AftParameterRow>* rows);
// The scale sigma of the start values from the residual standard deviation of least squares
// of y on x (the standard deviation of Z is sigma times a constant of the distribution).
using AftStartScaleFn = double (*)(double residualSd);

// A start of a fit with a shape parameter: the fit of `from` (no shape), its estimates with
// the shape set to `shape`.
struct AftShapeStart {
  AftDist from = AftDist::kWeibull;
  double shape = 0;
};

// y = x'b + sigma Z, y = log(time) when logTime, else the time itself.
struct AftDistribution {
  AftDist id = AftDist::kWeibull;
  const char* name = "";                  // the DIST= keyword, shown in the model information
  std::array<const char*, 2> aliases{};   // other DIST= keywords (nullptr: none)
  // The code of the store's "Distribution" record and of the current model's components
  // (ModelComponents::distribution). Rows that share a code share Z (nll, deriv, shape): the
  // stored log-time flag and scale tell them apart.
  std::int32_t storedCode = 0;
  AftNllFn nll = nullptr;      // -log f0(z) (event), -log S0(z) (right-censored)
  AftDerivFn deriv = nullptr;  // first and second derivatives in z of log f0 / log S0
  bool logTime = true;
  double fixedScale = 0;       // > 0: sigma fixed at this value, not a parameter; 0: log(sigma) is
  bool hasShape = false;       // a shape q (parms[0] of nll and deriv) is the last parameter
  std::array<AftShapeStart, 2> shapeStarts{};  // hasShape: the better of the two starts
  AftStartScaleFn startScale = nullptr;  // unused with a fixed scale
  double startZMean = 0;                 // E Z: the intercept of the start moves by -sigma E Z
  AftRowsFn rows = nullptr;              // extra rows of the parameter table (nullptr: none)
};

// The table, in the order of AftDist.
[[nodiscard]] std::span<const AftDistribution* const> AftDistributions();
[[nodiscard]] bool ValidAftDist(AftDist dist);
// The row of a valid distribution.
[[nodiscard]] const AftDistribution& AftDistributionOf(AftDist dist);
// The row whose name or alias is `keyword`, in any case; nullptr when none is.
[[nodiscard]] const AftDistribution* FindAftDistribution(std::string_view keyword);
// "WEIBULL, EXPONENTIAL, ...": the names of the rows, for messages.
[[nodiscard]] std::string AftDistributionNames();
[[nodiscard]] bool AftLogTime(AftDist dist);

// The stored model code of a Cox model (the same record and field as the AFT codes).
inline constexpr std::int32_t kStoredCoxCode = 0;
// The code stored for a distribution.
[[nodiscard]] std::int32_t StoredCode(AftDist dist);
// True for the Cox code and every code a row stores.
[[nodiscard]] bool IsStoredModelCode(std::int32_t code);
// The largest code a row stores.
[[nodiscard]] std::int32_t HighestStoredCode();
// The first row storing `code`, whose nll, deriv and shape every row with that code shares; a
// code no row stores is read as WEIBULL's.
[[nodiscard]] const AftDistribution& AftDistributionOfStoredCode(std::int32_t code);

// The rows after the regression coefficients: "Scale" (estimated, or fixed at the
// distribution's scale), then the distribution's own rows.
[[nodiscard]] std::vector<AftParameterRow> AftParameterRows(const AftFit& fit, AftDist dist, double z);

}  // namespace kav::fit
