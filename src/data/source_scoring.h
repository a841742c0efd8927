// Scoring of model sources in the data pass: the seam between the data pass and the
// levelization library (zlevseci prepares a source's model, zlevrgd/zlevrgx give its design row
// per observation, the column holds the linear predictor, negated for AFT models).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/proc_context.h"

namespace kav {

// Prepares a usable source node for scoring. `groupSize` is the number of observations of the
// BY group, counted by the first source that needs it (-1 until then) and shared by the rest.
// A source without a kind is scored as a Cox model (kind 1). Status 0; 9 when the source has no
// model or is not bound to the input (after an error message) or zlevseci fails (the
// levelization logs its own message); 1 after message 505/72 when a buffer cannot be allocated
// or the model has no parameters or too few estimates.
[[nodiscard]] int PrepareSourceScoring(ProcContext* ctx, SourceNode* node, std::int64_t* groupSize);
// Scores the current observation with every usable source node, writing the predictor of each
// into rec[4 + column] and, for sources that keep them, the design row as row `row` (the
// index of the record in the analysis file). A source that
// cannot score the observation (a missing or unknown value of its model) sets *excluded (and
// *excludedByOther unless it is the current model) and counts one in leftOut[column]; the
// observation is then not to be written. Status 0.
// When `unseen` is given, an observation that a source could not score because a CLASS
// variable of its model took a level the fit never saw is also counted there, under the source
// column, the variable and the level (its formatted value).
struct UnseenLevel {
  std::int32_t column = 0;
  std::string variable;
  std::string level;
  std::int64_t count = 0;
};
[[nodiscard]] int ScoreSources(ProcContext* ctx, double* rec, std::int64_t row, std::int64_t* leftOut, bool* excluded,
                               bool* excludedByOther, std::vector<UnseenLevel>* unseen = nullptr);
// The text shown for a store source without a label.
std::string_view StoreSourceName(const SourceNode* node);

}  // namespace kav
