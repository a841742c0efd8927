// The writer of model stores: what a fitting procedure (HAZFIT, AFTFIT) saves so that a later
// step can score the model on other data (ROC SOURCE=, RESTORE=). The store is written through
// the host's item-store service in one go and appears only when it is complete.
//
// What a store holds (member tree, layouts in the reader):
//   CreatedBy, CreatedDS, SourceLabel      texts ("i" length, bytes)
//   Distribution                           "i" AFT distribution code (0 Cox), "d" scale,
//                                          "c" log-time flag, "i" ties (1 Breslow, 2 Efron)
//   Depvars/<name>/VarInfo                 responses (time, censoring)
//   Contvars/<name>/VarInfo                continuous variables, position = model index,
//                                          with their standardisation (centre, scale)
//   ByVars/<name>/{Position, VarInfo}      BY variables, when the model was fitted BY groups
//   By.<g>/{Byline, ByValues/<name>/Values, Model, Classvars, ParmNames, ParmLabels}
//                                          per BY group
//   [Model, Classvars, ParmNames, ParmLabels]   directly under the store without BY groups
//   Model/ZLEVMOD                          the model description
//   Model/Effects/E<k>/{GLMEF, Sizes, varLists, Levels, LevelsAll}
//   Model/FitInfo/{Parameters, Covariance} "ll" (8, count) then the doubles; the covariance
//                                          is the packed lower triangle by rows
//   Classvars/<name>.<i>/{VarInfo, Levels, True, Index, OrthoColMat}
//
// Example (one model, no BY groups):
//   store::ModelStoreSpec spec;
//   spec.createdBy = "PROC HAZFIT";
//   spec.responses = {timeDesc, statusDesc};
//   spec.groups.push_back({.model = levModel, .estimates = beta, .covariance = packedCov});
//   std::string error;
//   if (store::WriteModelStore("mylib.cox1", spec, &error) != 0) report(error);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "lev/lev.h"

namespace kav::store {

// One model: one per BY group of the fitting data, or the only one.
struct ModelStoreGroup {
  // Levelized: class levels, effects, columns (nParm); parameter names and labels
  // (parmName, parmLabel) are stored when present.
  const lev::LevModel* model = nullptr;
  std::vector<double> estimates;         // nParm
  std::vector<double> covariance;        // nParm (nParm + 1) / 2, packed lower triangle by rows
  // BY values of the group, one per BY variable in BY order: numbers for numeric variables,
  // texts for character ones (the other vector's entry is ignored).
  std::vector<double> byNumbers;
  std::vector<std::string> byTexts;
  std::string byLine;  // the BY line of the group as printed
};

struct ModelStoreSpec {
  std::string createdBy;  // "PROC HAZFIT", "PROC AFTFIT"
  std::string createdDS;  // the fitting data set, e.g. "KAVHELP.LUNG" (optional)
  std::string label;      // a label of the model (optional)
  std::vector<host::VarDesc> byVars;     // BY variables of the fit (empty: none)
  std::vector<host::VarDesc> responses;  // time, then the censoring variable
  int distribution = 0;  // AFT: 1 gamma, 2 lognormal, 3 loglogistic, 4 Weibull; 0 Cox
  double scale = 1;      // AFT scale
  bool logTime = true;   // AFT on log time
  int ties = 1;          // Cox ties: 1 Breslow, 2 Efron
  std::vector<ModelStoreGroup> groups;
};

// Writes the store `name` ("lib.name" or "name") through the host's store service; an existing
// store of that name is replaced only when the new one is complete. Returns 0, or a non-zero
// status with *error saying what failed (a model with constructed effect variables is refused:
// their members are not written by this build).
[[nodiscard]] int WriteModelStore(std::string_view name, const ModelStoreSpec& spec, std::string* error);

}  // namespace kav::store
