// LOGNORMAL: log(time) = x'b + sigma Z with Z standard normal.
#include "fit/aft_records.h"

namespace kav::fit {

double NormalStartScale(double residualSd) { return residualSd; }

const AftDistribution kLognormalRow = {
    .id = AftDist::kLognormal,
    .name = "LOGNORMAL",
    .aliases = {"LNORMAL", nullptr},
    .storedCode = 2,
    .nll = zprblnmLog,
    .deriv = zprbwnmLog,
    .logTime = true,
    .fixedScale = 0,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = NormalStartScale,
    .startZMean = 0,
    .rows = nullptr,
};

}  // namespace kav::fit
