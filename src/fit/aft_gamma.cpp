// GAMMA: log(time) = x'b + sigma Z with Z the standardized generalized gamma of shape q, the
// last parameter (q = 1 is WEIBULL, q -> 0 LOGNORMAL). The fit starts from the better of the
// WEIBULL fit at q = 1 and the LOGNORMAL fit moved to q = 0.1.
#include "fit/aft.h"
#include "fit/aft_records.h"

namespace kav::fit {

namespace {

void ShapeRow(const AftFit& fit, double z, std::vector<AftParameterRow>* rows) {
  if (fit.shapeIndex < 0) return;
  const double q = fit.shape, sq = fit.shapeSE;
  rows->push_back({"Shape", "Shape", true, q, sq, q - z * sq, q + z * sq});
}

}  // namespace

const AftDistribution kGammaRow = {
    .id = AftDist::kGamma,
    .name = "GAMMA",
    .aliases = {},
    .storedCode = 1,
    .nll = zprblgm,
    .deriv = zprbwgm,
    .logTime = true,
    .fixedScale = 0,
    .hasShape = true,
    .shapeStarts = {AftShapeStart{AftDist::kWeibull, 1.0}, AftShapeStart{AftDist::kLognormal, 0.1}},
    .startScale = ExtremeValueStartScale,
    .startZMean = -kEulerGamma,
    .rows = ShapeRow,
};

}  // namespace kav::fit
