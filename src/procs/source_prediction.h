// BRIER(...) in PROC SURVROC: the prediction error of the step's model sources (RESTORE= and
// ROC SOURCE= stores) on the rows the procedure analysed, from the linear predictors its data
// pass scores and the predicted survival each store keeps (a Cox model's baseline hazard, an
// AFT model's distribution, scale and shape). ROC PRED= variables have no predicted
// probability and are skipped with a note.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "procs/prediction_step.h"
#include "procs/step_driver.h"
#include "store/store_reader.h"

namespace kav::procs {

class SourcePrediction {
 public:
  // `next` is the step's other score sink (OUTPUT), forwarded every score; null for none.
  SourcePrediction(runtime::Session& s, const PredictionRequest& rq, const StepInput& in,
                   const runtime::ProcStep& step, bool print, ScoreSink* next);
  ScoreSink* Sink() { return &sink_; }
  // Before the procedure runs a BY group (the sources are open): at the first group, a
  // stratified store whose STRATA variable the input lacks is an error that stops the step
  // before any output (kGroupStop); else kGroupRun.
  int BeforeGroup(ProcContext* ctx);
  // After the procedure ran a BY group: the group's evaluation rows and its sources.
  void AfterGroup(ProcContext* ctx);
  // Writes BRIER OUT= (when asked for and the step did not fail).
  void Finish(int* rc);

 private:
  static void Take(void* user, std::int64_t obs, const SourceNode* node, double xbeta);
  [[nodiscard]] bool UsedRow(std::int64_t row) const;
  void AddSource(ProcContext* ctx, const SourceNode* n, const std::vector<std::int64_t>& rows, const std::string& groupText);
  // A stratified Cox store's stratum of each row of the group (-1: a value it does not know).
  [[nodiscard]] std::vector<std::int64_t> StrataOf(const store::StoreReader& r, std::string* firstUnknown, std::int64_t* unknownRows) const;

  runtime::Session& s_;
  const PredictionRequest& rq_;
  const StepInput& in_;
  ScoreSink sink_;
  ScoreSink* next_;
  int timeVar_ = -1, censorVar_ = -1;  // 0-based
  std::vector<double> censorValues_;
  std::vector<std::string> skipped_;  // ROC PRED= labels, noted at the first group
  std::vector<int> predVars_;  // 0-based: ROC PRED= variables (a missing value leaves the row out)
  std::map<const SourceNode*, std::vector<double>> scores_;  // x'b by input row
  std::map<const SourceNode*, std::vector<std::int64_t>> strata_;  // a stratified source's stratum by group row
  std::vector<double> time_, event_, freq_;
  PredictionStep step_;
  bool ran_ = false;
  bool checked_ = false, failed_ = false;
};

}  // namespace kav::procs
