// LLOGISTIC: log(time) = x'b + sigma Z with Z standard logistic, F0(z) = 1 / (1 + e^-z).
#include <cmath>

#include "fit/aft_records.h"

namespace kav::fit {

double LogisticStartScale(double residualSd) { return residualSd * std::sqrt(3.0) / kPi; }

const AftDistribution kLoglogisticRow = {
    .id = AftDist::kLoglogistic,
    .name = "LLOGISTIC",
    .aliases = {"LOGLOGISTIC", nullptr},
    .storedCode = 3,
    .nll = zprbllg,
    .deriv = zprbwlg,
    .logTime = true,
    .fixedScale = 0,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = LogisticStartScale,
    .startZMean = 0,
    .rows = nullptr,
};

}  // namespace kav::fit
