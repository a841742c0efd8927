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
//   By.<g>/AftScale                        "d" the group's AFT scale, "c" GAMMA flag, "d" shape
//   By.<g>/BaseHazard                      Cox: the baseline cumulative hazard of the fit, "d"
//                                          centre, "l" count m, m event times (ascending), m
//                                          cumulative hazards (fit/baseline_hazard.h)
//   Strata                                 a stratified Cox model: "i" k, k STRATA variable
//                                          names ("i" length, bytes)
//   By.<g>/StrataHazard                    a stratified Cox model, instead of BaseHazard: "d"
//                                          centre, "l" strata S, then per stratum its k
//                                          formatted values (texts), "l" m, m event times
//                                          (ascending), m cumulative hazards (m may be 0)
//   [Model, Classvars, ParmNames, ParmLabels, AftScale, BaseHazard, StrataHazard]   directly under the store without BY groups
//   Model/ZLEVMOD                          the model description
//   Model/Effects/E<k>/{GLMEF, Sizes, varLists, Levels, LevelsAll}
//                                          and, for an effect with effect variables,
//                                          E<k>/EftVarInfo/{BaseName, EfCt (its eftList)}
//   Model/EftVars/<name>.<k>/              constructed effect variable k (EFFECT statements):
//     Sizes       "i" k, then type, members (continuous, class), nCols, bufLen, label width,
//                 0, 0, aliasOf (-1: none), 0
//     Flags       8 bytes (second: shares columns, fifth: NOEFFECT, sixth: STDIZE)
//     varLists    "i" n, n continuous member indexes, "i" m, m class member indexes
//     primaryName, LevNames (multimember column labels), mmMap (multimember: per class member
//                 its level-to-column map, one "i" per level)
//     SplineControl/{Sizes "iiiiiidd", Flags 7 bytes, multiLevel, KnotsForVar: "i" members,
//                 then per member "i" count and the knots as placed on the fitting data}
//     PolyControl/{Sizes "iiiii" (degree, members, columns, 0, 0), Flags 6 bytes (second:
//                 standardize code), CenterScale: "i" n + n means and/or "i" n + n scales}
//     LagControl/{Scalars "iiiiiii" (lag, WITHIN count, period, lagged variable, periods,
//                 switch, subjects), Flags "cc" (invalid, has table), Vectors (WITHIN class
//                 indexes), Subjects ("i" s, s x periods lagged level + 1), withinTree ("i" n,
//                 "i" width, the sorted subject tuples; several WITHIN variables)}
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

#include "fit/baseline_hazard.h"
#include "host/host.h"
#include "lev/lev.h"

namespace kav::store {

// One model: one per BY group of the fitting data, or the only one.
struct ModelStoreGroup {
  // Levelized on the group's fitting data (lev::zlevrgi done): class levels, effects, columns
  // (nParm); parameter names and labels (parmName, parmLabel) are stored when present.
  //
  // Constructed effects (EFFECT statements) need nothing more from the caller: the writer takes
  // them from model->eftVars as levelization left them, so a fitting procedure passes the
  // LevModel of its LevContext after zlevrgi as it is (procs::BuildModelEffects, then
  // lev::zlevrgi on the group's data). What is written per effect variable: its type, members
  // and options; SPLINE: the knots of every member (SplineControl::knots/nKnots), degree, basis,
  // colsPerVar; POLYNOMIAL: degree, standardize and the means/scales of the fitting data;
  // MULTIMEMBER: levelToCol per class member and the column labels; COLLECTION: its members;
  // LAG: the control block and its primary subject table (and subject keys). A model whose
  // splines have no knots or whose multimember variables have no maps (not levelized) is
  // refused. Fit each BY group's model on that group's data: each group keeps its own knots.
  const lev::LevModel* model = nullptr;
  std::vector<double> estimates;         // nParm
  std::vector<double> covariance;        // nParm (nParm + 1) / 2, packed lower triangle by rows
  // BY values of the group, one per BY variable in BY order: numbers for numeric variables,
  // texts for character ones (the other vector's entry is ignored).
  std::vector<double> byNumbers;
  std::vector<std::string> byTexts;
  std::string byLine;  // the BY line of the group as printed
  // AFT: the group's own scale (and GAMMA shape), written as AftScale beside the group's model
  // (By.<g>/AftScale, or under the root without BY groups); the root "Distribution" record
  // keeps the first group's scale for readers that know no AftScale.
  bool hasScale = false;
  double scale = 1;
  bool hasShape = false;
  double shape = 0;
  // Cox: the baseline cumulative hazard of the group's fit (BaseHazard), so that the stored
  // model predicts survival on other data; not written when empty.
  fit::BaselineHazard baseline;
  // A stratified Cox model (ModelStoreSpec::strataVars given): per stratum its formatted values
  // (one per STRATA variable, as the fit formed its key) and its baseline hazard, all with one
  // centre; written as StrataHazard instead of BaseHazard.
  std::vector<std::vector<std::string>> strataKeys;
  std::vector<fit::BaselineHazard> strataBaseline;
};

struct ModelStoreSpec {
  std::string createdBy;  // "PROC HAZFIT", "PROC AFTFIT"
  std::string createdDS;  // the fitting data set, e.g. "KAVHELP.LUNG" (optional)
  std::string label;      // a label of the model (optional)
  std::vector<host::VarDesc> byVars;     // BY variables of the fit (empty: none)
  std::vector<host::VarDesc> responses;  // time, then the censoring variable
  int distribution = 0;  // the stored model code: fit::kStoredCoxCode, or fit::StoredCode of the AFT distribution
  double scale = 1;      // AFT scale
  bool logTime = true;   // AFT on log time
  int ties = 1;          // Cox ties: 1 Breslow, 2 Efron
  std::vector<std::string> strataVars;  // the STRATA variables of a stratified Cox fit (empty: none)
  std::vector<ModelStoreGroup> groups;
};

// Writes the store `name` ("lib.name" or "name") through the host's store service; an existing
// store of that name is replaced only when the new one is complete. Returns 0, or a non-zero
// status with *error saying what failed.
[[nodiscard]] int WriteModelStore(std::string_view name, const ModelStoreSpec& spec, std::string* error);

}  // namespace kav::store
