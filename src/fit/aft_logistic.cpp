// LOGISTIC: the time itself = x'b + sigma Z with Z standard logistic (stored under the
// loglogistic's code with the log-time flag off).
#include "fit/aft_records.h"

namespace kav::fit {

const AftDistribution kLogisticRow = {
    .id = AftDist::kLogistic,
    .name = "LOGISTIC",
    .aliases = {},
    .storedCode = 3,
    .nll = zprbllg,
    .deriv = zprbwlg,
    .logTime = false,
    .fixedScale = 0,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = LogisticStartScale,
    .startZMean = 0,
    .rows = nullptr,
};

}  // namespace kav::fit
