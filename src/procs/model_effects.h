// The model of a fitting step from its statements: CLASS, EFFECT and MODEL statements of a
// HAZFIT or AFTFIT step become the levelization's model description (class variables with
// their requests, continuous variables, effect variables of EFFECT statements, effects in
// column order). The effect lists of the syntax tree go to the effect-list parser
// (effects::ReadEffectList); every error names the line and column of its token. The model has no levels yet:
// lev::zlevrgi completes it from the data, then zlevrgd/zlevrgx give design rows.
//
//   procs::ModelEffects me;
//   if (procs::BuildModelEffects(step, data, pool, {}, &me) != 0) ... the step ends (me.status)
//   lev::LevContext* ctx = lev::NewContext(pool, data, me.model);
//   lev::zlevrgi(ctx);
#pragma once

#include <string>
#include <vector>

#include "effects/effects.h"
#include "host/host.h"
#include "lev/lev.h"
#include "runtime/language/script_ast.h"

namespace kav::procs {

struct ModelEffectsRequest {
  int defaultParam = lev::kParamReference;  // PARAM= of CLASS variables that give none
  bool noIntercept = false;
  bool fullRank = true;                     // PARAM=GLM on any class variable clears it
  int nameLimit = 20;                       // longest effect name
};

struct ModelEffects {
  lev::LevModel* model = nullptr;  // in the caller's pool; null when status is not 0
  int status = 0;                  // 0, or the code the step ends with (2000, 1012, 3000)
  std::vector<std::string> effectNames;  // names of the model's effects, in column order
};

// CLASS/EFFECT/MODEL statements of the step to a LevModel. Returns 0 or the step status; the
// messages (catalog 174) are logged.
int BuildModelEffects(const runtime::ProcStep& step, host::DataSet* data, host::Pool* pool,
                      const ModelEffectsRequest& request, ModelEffects* out);

// The model of a fitting step (HAZFIT, AFTFIT, MODELSTORE) as those procedures levelize it:
// continuous values as they are (no standardization), so the estimates are in the units of the
// data; a Cox model has no intercept (it is not identified) yet still codes its first class
// effect against a reference level. Returns BuildModelEffects' status.
int BuildFittingModel(const runtime::ProcStep& step, host::DataSet* data, host::Pool* pool, bool cox,
                      ModelEffects* out);

}  // namespace kav::procs
