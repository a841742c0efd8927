// PROC HAZFIT (Cox proportional hazards) and PROC AFTFIT (accelerated failure time): per BY
// group the CLASS/EFFECT/MODEL statements are levelized on the group, the design rows are
// fitted (fit/), the step's tables and OUTEST= are written, and the fitted model becomes the
// current model that the step's CONCORDANCE=, ROCOPTIONS and ROC statements evaluate.
#pragma once

#include <cstdint>
#include <vector>

#include "fit/cox.h"
#include "runtime/session.h"

namespace kav::procs {

int RunHazfit(runtime::Session& s, const runtime::ProcStep& step);
int RunAftfit(runtime::Session& s, const runtime::ProcStep& step);
// A Cox fit made elsewhere (kav.dask fits on a cluster from the partitions' sums): the step
// levelizes DATA= as usual (for kav.dask a sample holding every level of the whole data), but
// takes the counts and the fit of each BY group from here instead of reading and fitting the
// rows, prints the fit's tables, and makes no current model, OUTEST=, OUTPUT= or store.
struct GivenCoxFit {
  std::int64_t read = 0, used = 0;  // observations read and used
  double freqRead = 0, freqUsed = 0;
  fit::CoxFit fit;  // status, iterations, relGradient, events, estimates, cov, aliased, tests
};
// One given fit per BY group, in the order of the groups.
int RunHazfitGiven(runtime::Session& s, const runtime::ProcStep& step, const std::vector<GivenCoxFit>& fits);

// The checks of the options and statements that need no data (the session's check pass).
void CheckHazfit(runtime::Session& s, const runtime::ProcStep& step);
void CheckAftfit(runtime::Session& s, const runtime::ProcStep& step);

}  // namespace kav::procs
