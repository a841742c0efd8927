// NORMAL: the time itself = x'b + sigma Z with Z standard normal (the lognormal's Z on the
// untransformed time; stored under the lognormal's code with the log-time flag off).
#include "fit/aft_records.h"

namespace kav::fit {

const AftDistribution kNormalRow = {
    .id = AftDist::kNormal,
    .name = "NORMAL",
    .aliases = {},
    .storedCode = 2,
    .nll = zprblnmLog,
    .deriv = zprbwnmLog,
    .logTime = false,
    .fixedScale = 0,
    .hasShape = false,
    .shapeStarts = {},
    .startScale = NormalStartScale,
    .startZMean = 0,
    .rows = nullptr,
};

}  // namespace kav::fit
