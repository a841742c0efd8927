// From a parsed effect list to the levelization's model description: the effects of the
// parse chain are split into continuous members and class members (by the CLASS list),
// constructed-effect references become EFFECT statement codes, and the whole is handed to
// zlevmod as a LevModelSpec. ModelDescription owns every array
// that LevModelSpec points to.
//
//   effects::EffParse p(data);  ... zeffect events ...
//   effects::ModelDescription d;
//   d.classes = {...};  d.stmts = {...};            // CLASS requests, EFFECT option blocks
//   if (effects::zeffModelSpec(&p, &d) == 0) lev::zlevmod(model, data, pool, d.Spec(), 0, 1);
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "lev/lev.h"

namespace kav::effects {

// Other effect-list errors (catalog 174).
inline constexpr int kMsgNestedNotClass = 3;   // a variable nested on is not a CLASS variable
inline constexpr int kMsgCharNotClass = 4;     // a character variable outside the CLASS list

// The model of an effect list: CLASS requests and EFFECT option blocks filled by the caller
// (`classes`, `stmts`), continuous variables and effects by zeffModelSpec.
struct ModelDescription : lev::LevModelParts {
  std::deque<std::vector<std::int32_t>> stmtVars;  // storage the caller may use for stmts
  std::deque<std::vector<double>> stmtLists;
};

// Converts the parse chain (the MODEL statement's list) into effect specifications. Errors
// (nested variable not in the CLASS list, character variable outside it) are logged with the
// effect's line and column; returns the parse status (0 when the model is valid).
[[nodiscard]] int zeffModelSpec(EffParse* p, ModelDescription* d);

}  // namespace kav::effects
