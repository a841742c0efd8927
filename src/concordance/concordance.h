// The concordance driver: Harrell's and Uno's concordance of every predictor column, Uno's
// pairwise differences, and the tables that show them.
#pragma once

#include "records/proc_context.h"

namespace kav {

struct ConcordanceWork;

// Runs one concordance request (kinds 1 and 2); 0, 1 when the work record could not be
// allocated, or 3 for an abandoned request.
[[nodiscard]] int zrskcon(ProcContext* ctx, AnalysisRequest* request);
// Writes the "Concordance" table (variant 0 Harrell, 1 Uno) and the notes that follow it.
void PrintConc(ProcContext* ctx, ConcordanceWork* work, int variant);

}  // namespace kav
