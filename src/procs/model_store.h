// PROC MODELSTORE: a model fitted elsewhere (R, Python, another run) written as a model store.
// Its CLASS/EFFECT/MODEL statements are levelized on DATA= exactly as PROC HAZFIT or AFTFIT
// levelizes them, the coefficients of COEF= (and the covariance of COV=) are matched to the
// model's parameters by name, and the store is written in one piece: ROC SOURCE= and RESTORE=
// read it like a store of a fitting procedure.
//
//   proc modelstore data=kavhelp.lung coef=work.b cov=work.v store=work.m type=cox ties=efron;
//     class ph_ecog;
//     model time*status(1) = age sex ph_ecog wt_loss;
//   run;
#pragma once

#include "runtime/session.h"

namespace kav::procs {

int RunModelStore(runtime::Session& s, const runtime::ProcStep& step);
// The checks of the options and statements that need no data (the session's check pass).
void CheckModelStore(runtime::Session& s, const runtime::ProcStep& step);

}  // namespace kav::procs
