// Concordance for competing risks (EVENTCODE=): the censoring-weighted C-index for one cause of
// failure (competing_concordance.cpp has the definition), with perturbation standard errors and
// the differences between sources.
#pragma once

#include <cstdint>

#include "data/survival_view.h"
#include "records/proc_context.h"

namespace kav {

// The weighted pair sums of source k: concordant (the subject failing from the cause of
// interest has the larger predictor), discordant, tied in the predictor. weight[p] is the weight
// of the record at position p (its frequency, or a sample's replicate weights), which also
// weighs the censoring Kaplan-Meier estimate; events of interest at or after tau are not
// compared.
struct CompetingPairSums {
  double concordant = 0, discordant = 0, tied = 0;
};
CompetingPairSums CompetingConcordanceSums(const SurvivalView& v, std::int32_t k, const double* weight,
                                           double tau);
// (concordant + tied/2) / all, missing without a comparable pair.
double CompetingConcordanceEstimate(const CompetingPairSums& sums);

// Runs one concordance request of a group with EVENTCODE=: CONCORDANCE=UNO gives the
// competing-risks concordance, its standard errors and differences; Harrell's gets warning
// 1054-710 and no number. kStatusOk, kStatusNoMemory or an abandoned request's status.
[[nodiscard]] int CompetingConcordance(ProcContext* ctx, AnalysisRequest* request);

}  // namespace kav
