// EXPONENTIAL: WEIBULL with sigma fixed at 1 (a constant hazard in time).
#include "fit/aft_records.h"

namespace kav::fit {

const AftDistribution kExponentialRow = {
    .id = AftDist::kExponential,
    .name = "EXPONENTIAL",
    .aliases = {"EXPO", nullptr},
    .storedCode = 4,
    .nll = zprblwb,
    .deriv = zprbwwb,
    .logTime = true,
    .fixedScale = 1,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = nullptr,
    .startZMean = -kEulerGamma,
    .rows = WeibullShapeRow,
};

}  // namespace kav::fit
