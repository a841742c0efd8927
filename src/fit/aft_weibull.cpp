// WEIBULL: log(time) = x'b + sigma Z with Z standard extreme value (minimum), S0(z) = exp(-e^z);
// the Weibull shape of the time is 1 / sigma.
#include <cmath>

#include "fit/aft.h"
#include "fit/aft_records.h"

namespace kav::fit {

double ExtremeValueStartScale(double residualSd) { return residualSd * std::sqrt(6.0) / kPi; }

void WeibullShapeRow(const AftFit& fit, double z, std::vector<AftParameterRow>* rows) {
  const double sg = fit.scale, sl = fit.logScaleSE;
  if (fit.scaleIndex < 0) {
    rows->push_back({"Weibull Shape", "1 / Scale", false, 1 / sg});
    return;
  }
  rows->push_back({"Weibull Shape", "1 / Scale", true, 1 / sg, sl / sg, std::exp(-z * sl) / sg, std::exp(z * sl) / sg});
}

const AftDistribution kWeibullRow = {
    .id = AftDist::kWeibull,
    .name = "WEIBULL",
    .aliases = {},
    .storedCode = 4,
    .nll = zprblwb,
    .deriv = zprbwwb,
    .logTime = true,
    .fixedScale = 0,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = ExtremeValueStartScale,
    .startZMean = -kEulerGamma,
    .rows = WeibullShapeRow,
};

}  // namespace kav::fit
