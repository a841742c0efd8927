// Release and reset of the data pass's results.
#include "data/analysis_data.h"

#include "host/host.h"
#include "numeric/missing.h"

namespace kav {

SourceNode* NodeOfColumn(const ProcContext* ctx, std::int32_t k) {
  // Columns below rocVarCount belong to ROC variables, which never have a node.
  if (k < ctx->rocVarCount) return nullptr;
  SourceNode* found = nullptr;  // the last match wins
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    // There is no break, so when several usable nodes share column k, the last one in list order
    // is returned.
    if (n->unusable == 0 && n->column == k) found = n;
  }
  return found;
}

std::string SourceName(const AnalysisData* ad, std::int32_t k) {
  // A null label table, an out-of-range k or a label without a name all give an empty string.
  if (ad == nullptr || ad->labels == nullptr || k < 0 || k >= ad->labelCount) return {};
  const SourceLabel& l = ad->labels[k];
  return l.name != nullptr ? std::string(l.name, static_cast<std::size_t>(l.nameLen))
                           : std::string();
}

void NoteUnperturbedSources(const ProcContext* ctx, const AnalysisData* ad) {
  if (ad == nullptr) return;
  std::string variables;
  for (std::int32_t k = 0; k < ad->labelCount; ++k) {
    const SourceNode* node = NodeOfColumn(ctx, k);
    // A column without a node is a ROC variable. All of them are joined, as in "X, Y", into the
    // single note 103.
    if (node == nullptr) {
      variables += (variables.empty() ? "" : ", ") + SourceName(ad, k);
    } else if (node->scoreRows == nullptr) {
      host::xpmlog(host::kProcCatalog, 104, SourceName(ad, k));
    }
  }
  if (!variables.empty()) host::xpmlog(host::kProcCatalog, 103, variables);
}

std::string RiskSetText(const AnalysisData* ad) {
  if (ad == nullptr || ad->riskSet == nullptr) return {};
  const RiskSetColumns& rs = *ad->riskSet;
  std::string text;
  // Example: entry variable T0 with STRATA A B gives "(start, stop] rows (T0) and strata (STRATA A
  // B)".
  if (rs.HasStart()) {
    text = "(start, stop] rows (" + std::string(rs.entryVar->name, static_cast<std::size_t>(rs.entryVar->nameLen)) + ")";
  }
  if (rs.HasStrata()) text += (text.empty() ? "" : " and ") + ("strata (STRATA " + rs.strataNames + ")");
  return text;
}

void ReleaseAnalysisResults(AnalysisData* ad) {
  const auto& ops = host::Ops();
  // The view is released first because distinctValues points into its value arrays. That pointer
  // is only nulled below, not freed.
  ReleaseSurvivalView(ad);
  if (ad->analysisFile != nullptr) ops.utilClose(ad->analysisFile);
  // Nulled so that a repeated call closes nothing twice.
  ad->analysisFile = nullptr;
  ad->distinctValues = nullptr;
  delete ad->riskSet;
  ad->riskSet = nullptr;
}

void ClearAnalysisResults(AnalysisData* ad) {
  ad->analysisLev = nullptr;
  ad->hasCensor = 0;
  ad->censorCount = 0;
  ad->censorValues = nullptr;
  ad->eventCodeCount = 0;
  ad->eventCodes = nullptr;
  ad->timeVar = ad->censorVar = ad->freqVar = nullptr;
  // This only nulls the pointer. The data pass calls ReleaseAnalysisResults first, and that call
  // has already deleted the object.
  ad->riskSet = nullptr;
  ad->analysisVarCount = 0;
  ad->analysisFile = nullptr;
  ad->analysisRecBytes = 0;
  ad->recordCount = 0;
  ad->totalWeight = 0;
  ad->blockCountA = ad->blockCountB = 0;
  ad->valueCounts = nullptr;
  ad->maxTies = 0;
  ad->distinctValues = nullptr;
  ad->missingPredictorExclusions = 0;
  ad->analysisValueExclusions = 0;
  ad->noControlWarned = 0;
  // Missing means warning 105 or 106 has not yet been logged for this group.
  ad->afterLastWarned = MissingValue();
  ad->beforeFirstWarned = MissingValue();
  ad->survivalView = nullptr;
  ad->streamedView = nullptr;
}

}  // namespace kav
