// Score preparation. Influence rows need each source's design rows, which come from the
// levelization library; without it no model source reaches this point (the data pass stops
// first), and a source that does gets a clear error here rather than all-zero rows.
#include "data/score_prep.h"

#include "data/source_scoring.h"

namespace kav {

int PrepareForBeta(ProcContext* ctx) {
  if (ctx->sourceHead == nullptr || ctx->analysisData == nullptr || ctx->components == nullptr ||
      ctx->components->inputData == nullptr) {
    return 9;
  }
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->unusable != 0 || n->fromSourceStmt != 0) continue;
    return PrepareSourceScoring(ctx, n);
  }
  return 0;
}

}  // namespace kav
