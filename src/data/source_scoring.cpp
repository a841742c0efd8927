// Scoring of model sources. The levelization library that forms design rows is not part of this
// build, so a model source cannot be scored: the pass stops with an error that names the source
// instead of writing a column of made-up predictors. ROC statements that name a variable need no
// scoring and are read directly by the data pass.
#include "data/source_scoring.h"

#include <string>

namespace kav {

int PrepareSourceScoring(ProcContext*, SourceNode* node) {
  std::string label = node->label != nullptr && node->labelLen > 0
                          ? std::string(node->label, static_cast<std::size_t>(node->labelLen))
                          : std::string(node->isCurrentModel != 0 ? "Model" : "SOURCE=");
  host::xpmlog(2, 1,
               "The model source " + label +
                   " cannot be scored: design rows of models are not available in this build.");
  return 9;
}

int ScoreSources(ProcContext* ctx, double*) {
  for (SourceNode* n = ctx->sourceTail; n != nullptr; n = n->prev) {
    if (n->unusable == 0) return PrepareSourceScoring(ctx, n);
  }
  return 0;
}

std::string_view StoreSourceName(const SourceNode*) { return "SOURCE="; }

}  // namespace kav
