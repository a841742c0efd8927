// The prediction-error request of PROC HAZFIT and AFTFIT (BRIER(...)) and its evaluation per BY
// group: predicted survival of the fitted model and its ROC sub-models on the rows they were
// fitted on, the Brier score of each and of the null model with standard errors, IPA,
// differences, the integrated Brier score and calibration; tables and the OUT= data set.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fit/aft.h"
#include "fit/baseline_hazard.h"
#include "fit/cox.h"
#include "pred/prediction_error.h"
#include "runtime/data/dataset.h"
#include "runtime/language/script_ast.h"
#include "runtime/session.h"

namespace kav::procs {

// BRIER(AT=(t ...) TAU=t SE CL ALPHA=a DIFF CALIBRATION GROUPS=g PLOTS OUT=ds).
struct PredictionRequest {
  std::vector<double> times;
  double tau = std::numeric_limits<double>::quiet_NaN();  // NaN: no integrated score
  bool se = false, cl = false, diff = false, calibration = false;
  bool plots = false;  // PLOTS: the Brier score over time, and the calibration plot with CALIBRATION
  double alpha = 0.05;
  int groups = 10;
  std::string out;  // "" for none
  runtime::SourcePos outPos;
};

// Reads the BRIER option of PROC `procName`; throws runtime::StepError naming what is wrong.
std::shared_ptr<PredictionRequest> ReadPredictionOption(const runtime::OptionItem& o, const std::string& procName);

using PredCell = std::variant<double, std::string>;

// x'b of n row-major design rows of p columns (a zero estimate contributes nothing, so an
// aliased column with a missing value does not spoil the row).
std::vector<double> LinearPredictor(std::span<const double> x, int p, std::span<const double> beta, std::size_t n);

class PredictionStep {
 public:
  PredictionStep(runtime::Session& s, const PredictionRequest& rq, const char* procName, const char* part1, bool print)
      : s_(s), rq_(rq), procName_(procName), part1_(part1), print_(print) {}

  // A BY group's evaluation rows (the rows the model was fitted on); the spans must stay valid
  // until EndGroup.
  void BeginGroup(std::span<const double> time, std::span<const double> event, std::span<const double> freq);
  // A Cox source: its linear predictor x'b for every row of the group (uncentred), the baseline
  // cumulative hazard of its fit, and the ties of its fit (also those of its calibration slope).
  void AddCox(const std::string& label, std::vector<double> eta, fit::BaselineHazard hazard, fit::Ties ties);
  // A stratified Cox source: per row its stratum (an index into `hazards`, one baseline hazard
  // per stratum with one centre) beside its linear predictor; the calibration slope is then
  // fitted within the same strata.
  void AddStratifiedCox(const std::string& label, std::vector<double> eta, std::vector<fit::BaselineHazard> hazards,
                        std::vector<std::int64_t> stratum, fit::Ties ties);
  // An AFT source: its linear predictor x'b (the estimates' own sign), scale and shape.
  void AddAft(const std::string& label, std::vector<double> eta, fit::AftDist dist, double scale, double shape);
  // Estimates, tables and OUT= rows (each prefixed by `by`, the group's BY values).
  void EndGroup(const std::vector<PredCell>& by, const std::string& groupText);

  // The sources of the current group, the null model included.
  [[nodiscard]] std::size_t SourceCount() const { return sources_.size(); }
  // The OUT= data set: its variables after the BY variables, and its rows.
  [[nodiscard]] std::vector<runtime::Variable> OutVariables() const;
  [[nodiscard]] const std::vector<std::vector<PredCell>>& OutRows() const { return outRows_; }

 private:
  struct Source {
    std::string label;
    bool cox = true;
    bool null = false;  // the Kaplan-Meier of the evaluation rows
    std::vector<double> eta;
    fit::BaselineHazard hazard;
    std::vector<fit::BaselineHazard> strataHazards;  // a stratified Cox source: one per stratum,
    std::vector<std::int64_t> stratum;                // and each row's (empty: `hazard` for all)
    fit::Ties ties = fit::Ties::kBreslow;  // of a Cox fit: also the ties of its calibration slope
    fit::AftDist dist = fit::AftDist::kWeibull;
    double scale = 1, shape = 0;
  };
  struct GroupResults;
  void Survival(const Source& src, double t, std::span<double> out) const;
  [[nodiscard]] GroupResults Evaluate(const std::string& groupText) const;
  void BrierTable(const GroupResults& r, const std::vector<PredCell>& by);
  void DiffTable(const GroupResults& r) const;
  void IntegratedTable(const std::string& groupText) const;
  void CalibrationTables(const GroupResults& r, const std::string& groupText) const;
  void BrierCurve() const;
  void CalibrationPlot(const GroupResults& r) const;

  runtime::Session& s_;
  const PredictionRequest& rq_;
  const char* procName_;
  const char* part1_;
  bool print_;
  std::span<const double> time_, event_, freq_;
  std::unique_ptr<pred::SampleSums> sums_;  // of the group's rows
  std::vector<Source> sources_;
  std::vector<std::vector<PredCell>> outRows_;
};

}  // namespace kav::procs
