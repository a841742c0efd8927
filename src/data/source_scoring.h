// Scoring of model sources in the data pass: the seam between the data pass and the
// levelization library (zlevseci prepares a source's model, zlevrgd/zlevrgx give its design row
// per observation, the column holds the linear predictor, negated for AFT models).
#pragma once

#include <string_view>

#include "frame/proc_context.h"

namespace kav {

// Prepares a usable source node for scoring. `groupSize` is the number of observations of the
// BY group, counted by the first source that needs it (-1 until then) and shared by the rest.
// Status 0, or 9 after an error message.
int PrepareSourceScoring(ProcContext* ctx, SourceNode* node, std::int64_t* groupSize);
// Scores the current observation with every usable source node, writing the predictor of each
// into rec[4 + column] and, for sources that keep them, the design row at `row`. A source that
// cannot score the observation (a missing or unknown value of its model) sets *excluded (and
// *excludedByOther unless it is the current model) and counts one in leftOut[column]; the
// observation is then not to be written. Status 0.
int ScoreSources(ProcContext* ctx, double* rec, std::int64_t row, std::int64_t* leftOut, bool* excluded,
                 bool* excludedByOther);
// The text shown for a store source without a label.
std::string_view StoreSourceName(const SourceNode* node);

}  // namespace kav
