// The rows of the AFT distribution table, one defined in each aft_<name>.cpp, and what several
// of them share. Only the table (aft_table.cpp) and the row files include this header.
#pragma once

#include <vector>

#include "fit/aft_distribution.h"

namespace kav::fit {

extern const AftDistribution kWeibullRow;
extern const AftDistribution kExponentialRow;
extern const AftDistribution kLognormalRow;
extern const AftDistribution kLoglogisticRow;
extern const AftDistribution kGammaRow;
extern const AftDistribution kNormalRow;
extern const AftDistribution kLogisticRow;

inline constexpr double kEulerGamma = 0.5772156649015329;
inline constexpr double kPi = 3.141592653589793;

// The standard extreme-value Z (WEIBULL, EXPONENTIAL, GAMMA's start): sd Z = pi / sqrt(6),
// E Z = -Euler's constant.
double ExtremeValueStartScale(double residualSd);
// The standard normal Z (LOGNORMAL, NORMAL): sigma is the residual standard deviation.
double NormalStartScale(double residualSd);
// The standard logistic Z (LLOGISTIC, LOGISTIC): sd Z = pi / sqrt(3).
double LogisticStartScale(double residualSd);

// "Weibull Shape" = 1 / sigma, with its standard error and limits from those of log(sigma).
void WeibullShapeRow(const AftFit& fit, double z, std::vector<AftParameterRow>* rows);

}  // namespace kav::fit
