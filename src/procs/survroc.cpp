// PROC SURVROC: option mapping, input and statements, then the procedure drive.
#include "procs/survroc.h"

#include <cctype>
#include <cmath>
#include <map>

#include "procs/fit_step.h"
#include "procs/model_store.h"
#include "procs/source_prediction.h"
#include "procs/sort.h"
#include "procs/step_driver.h"
#include "runtime/data/data_error.h"
#include "runtime/data/output_dataset.h"

namespace kav::procs {

namespace {

// What the options and statements of a step say before any data is read.
struct SurvrocRequest {
  std::unique_ptr<EvalOptions> options;
  std::string dataName;
  runtime::SourcePos dataPos;
  std::string restore;  // RESTORE=: the stored current model, "" for none
  OutputRequest output;  // OUTPUT OUT= XBETA=, outName "" for none
  std::shared_ptr<PredictionRequest> brier;  // BRIER(...), null for none
};

// The linear predictors the data pass hands over, by source column: one value per input
// observation, NaN until scored.
struct ScoreTable {
  std::int64_t rows = 0;
  std::map<std::int32_t, std::vector<double>> byColumn;
  static void Take(void* user, std::int64_t obs, const SourceNode* node, double xbeta) {
    auto* t = static_cast<ScoreTable*>(user);
    std::vector<double>& v = t->byColumn[node->column];
    if (v.empty()) v.assign(static_cast<std::size_t>(t->rows), std::nan(""));
    if (obs >= 1 && obs <= t->rows) v[static_cast<std::size_t>(obs - 1)] = xbeta;
  }
};

// Maps the options and checks the statements; throws StepError. Needs no data, so the check
// pass runs it over the whole script before the first step.
SurvrocRequest Prepare(const runtime::ProcStep& step) {
  std::string dataName, restore;
  std::shared_ptr<PredictionRequest> brier;
  runtime::SourcePos brierPos;
  runtime::SourcePos dataPos = step.proc.pos;
  auto options = MapEvalOptions(step.options, "SURVROC", "RESTORE=, BRIER(...)", [&](const runtime::OptionItem& o) {
    if (o.Is("DATA") && o.value) {
      // A quoted value is a file path; ResolveNameOrPath tells the two apart by the quotes.
      dataName = o.value->kind == runtime::OptionValue::Kind::String ? "'" + o.value->text + "'"
                                                                      : o.value->text;
      dataPos = o.value->pos;
      return true;
    }
    if (o.Is("RESTORE") && o.value) {
      restore = o.value->text;
      return true;
    }
    if (o.Is("BRIER")) {
      brier = ReadPredictionOption(o, "SURVROC");
      brierPos = o.pos;
      return true;
    }
    return false;
  });
  bool haveModel = false;
  SurvrocRequest rq;
  // MODEL (start, stop) and STRATA: what they make of the rows, for the evaluations that refuse them.
  std::string riskSets;
  runtime::SourcePos riskSetPos;
  std::string entryRows;  // MODEL (start, stop): what BRIER cannot predict
  for (const auto& st : step.statements) {
    if (const auto* strata = std::get_if<runtime::StrataStatement>(&st.body); strata != nullptr && !strata->vars.empty()) {
      std::string names;
      for (const runtime::NameRef& v : strata->vars) names += (names.empty() ? "" : " ") + v.text;
      riskSets += (riskSets.empty() ? "" : " and ") + ("strata (STRATA " + names + ")");
      riskSetPos = strata->vars.front().pos;
    }
  }
  for (const auto& st : step.statements) {
    if (const auto* o = std::get_if<runtime::OutputStatement>(&st.body)) {
      rq.output = ReadOutputStatement(*o, st.head.pos, "SURVROC");
    }
    if (std::holds_alternative<runtime::ModelStatement>(st.body)) {
      if (haveModel) throw runtime::StepError(st.head.pos, "only one MODEL statement is allowed.");
      haveModel = true;
      const auto& m = std::get<runtime::ModelStatement>(st.body);
      if (m.hasEntry) {
        entryRows = "(start, stop] rows (MODEL (" + m.entryVar.text + ", " + m.timeVar.text + "))";
        riskSets = entryRows + (riskSets.empty() ? "" : " and " + riskSets);
        riskSetPos = m.entryVar.pos;
      }
      for (const runtime::OptionItem& o : m.options) {
        if (!o.Is("EVENTCODE")) {
          throw runtime::StepError(o.pos, "the MODEL statement option " + o.upper +
                                              " is not valid in PROC SURVROC; valid: EVENTCODE=.");
        }
      }
      (void)ReadEventCodes(m);  // checks the codes now, before any data is read
      if (!m.effects.empty()) {
        throw runtime::StepError(m.effects.front().pos,
                                 "PROC SURVROC evaluates predictors and fits no model: write "
                                 "the MODEL statement without effects (MODEL time*status(1);).");
      }
    }
  }
  if (!haveModel) {
    throw runtime::StepError(step.proc.pos, "PROC SURVROC needs a MODEL statement naming the "
                                            "survival time, e.g. MODEL time*status(0);.");
  }
  // The prediction error takes the linear predictors the data pass computes; the pass reads the
  // rows for an evaluation, so BRIER alone would have nothing to evaluate.
  if (brier && options->info.concType == kConcNone && options->info.method == kRocNone) {
    throw runtime::StepError(brierPos, "PROC SURVROC: BRIER(...) evaluates the models as the procedure reads the data for "
                                       "an evaluation: add CONCORDANCE or ROCOPTIONS(...).");
  }
  if (!riskSets.empty()) {
    CheckRiskSetEvaluation(*options, "SURVROC", riskSets, riskSetPos);
    // STRATA only groups the pairs of Harrell's concordance; each source predicts survival from
    // its own baseline hazards (a stratified store names each row's stratum itself). (start, stop]
    // rows have no one survival time per subject to score.
    if (brier && !entryRows.empty()) {
      throw runtime::StepError(brierPos, "PROC SURVROC: BRIER(...) does not take " + entryRows +
                                             ": a subject's predicted survival would depend on its covariate path, "
                                             "and the Brier score takes one survival time per subject. Remove BRIER(...).");
    }
  }
  rq.options = std::move(options);
  rq.dataName = dataName;
  rq.dataPos = dataPos;
  rq.restore = restore;
  rq.brier = std::move(brier);
  return rq;
}

// The OUTPUT data set: _OBS_ (the observation's number in DATA=) and the linear predictor of
// each model source in source order, XBETA= itself for one source, XBETA=1, XBETA=2, ... for
// several; every observation of the input, missing where a source did not score it. Not
// written when the step failed.
void WriteScores(runtime::Session& s, const SurvrocRequest& rq, const ScoreTable& scores, int* rc) {
  if (*rc >= 8) {
    s.Note("PROC SURVROC: OUTPUT OUT=" + rq.output.outName + " was not written because the step failed.");
    return;
  }
  if (scores.byColumn.empty()) {
    s.Warning("PROC SURVROC: OUTPUT OUT=" + rq.output.outName + " was not written: no model was scored (the step "
              "needs a ROC SOURCE= or RESTORE= model and an analysis such as CONCORDANCE=).");
    *rc = std::max(*rc, 4);
    return;
  }
  try {
    std::vector<runtime::Variable> vars(1);
    vars[0].name = "_OBS_";
    int k = 0;
    for (const auto& col : scores.byColumn) {
      (void)col;
      runtime::Variable v;
      v.name = scores.byColumn.size() == 1 ? rq.output.xbetaName : rq.output.xbetaName + std::to_string(++k);
      vars.push_back(v);
    }
    runtime::OutputDataset out(s.libraries().Resolve(rq.output.outName), vars);
    std::vector<host::OutValue> vals;
    for (std::int64_t i = 0; i < scores.rows; ++i) {
      vals.clear();
      vals.emplace_back(static_cast<double>(i + 1));
      for (const auto& col : scores.byColumn) vals.emplace_back(col.second[static_cast<std::size_t>(i)]);
      out.AddRow(vals.data(), static_cast<int>(vals.size()));
    }
    out.Commit();
    s.Note("The data set " + out.Target().displayName + " has " + std::to_string(scores.rows) + " observations.");
  } catch (const runtime::DataError& e) {
    s.Error("PROC SURVROC: OUTPUT OUT=" + rq.output.outName + ": " + e.what());
    *rc = std::max(*rc, 8);
  }
}

}  // namespace

void CheckSurvroc(runtime::Session&, const runtime::ProcStep& step) { Prepare(step); }

int RunSurvroc(runtime::Session& s, const runtime::ProcStep& step) {
  SurvrocRequest request = Prepare(step);
  // Output data sets are resolved before the data is read: an unassigned libref or a place
  // that cannot hold the file fails the step at once, not after the analysis.
  for (const OutputName* o : {request.options->outRoc.get(), request.options->outAuc.get()}) {
    if (o == nullptr) continue;
    try {
      runtime::Libraries::RequireWritable(s.libraries().ResolveNameOrPath(o->name));
    } catch (const runtime::DataError& e) {
      throw runtime::StepError(o->pos, e.what());
    }
  }
  for (const auto& [name, pos] : {std::pair{request.output.outName, request.output.outPos},
                                   std::pair{request.brier ? request.brier->out : std::string(),
                                             request.brier ? request.brier->outPos : runtime::SourcePos{}}}) {
    if (name.empty()) continue;
    try {
      runtime::Libraries::RequireWritable(s.libraries().Resolve(name));
    } catch (const runtime::DataError& e) {
      throw runtime::StepError(pos, e.what());
    }
  }
  // A sub-model is a part of a model fitted by the step; SURVROC fits none, so a ROC statement
  // that names effects is ignored with a warning and the other predictors are evaluated.
  runtime::ProcStep kept = step;
  std::erase_if(kept.statements, [&](const runtime::StepStatement& st) {
    const auto* r = std::get_if<runtime::RocStatement>(&st.body);
    if (r == nullptr || r->form != runtime::RocStatement::Form::Effects) return false;
    s.Warning("line " + std::to_string(st.head.pos.line) +
              ": a ROC statement that names effects evaluates a sub-model of a model fitted by "
              "the step (PROC HAZFIT); PROC SURVROC fits no model, so the statement is ignored.");
    return true;
  });
  StepInput in = OpenInput(s, kept, request.dataName, request.dataPos);
  StatementRecords records = BuildStatementRecords(in, kept, &s);
  DriveRequest req;
  req.options = request.options.get();
  req.reportPart1 = "Survroc";
  req.reportPart2 = "ROC";
  req.restore = request.restore;
  ScoreTable scores;
  scores.rows = in.table->Rows();
  ScoreSink sink{&scores, &ScoreTable::Take};
  if (!request.output.outName.empty()) req.scoreSink = &sink;
  std::unique_ptr<SourcePrediction> brier;
  if (request.brier) {
    brier = std::make_unique<SourcePrediction>(s, *request.brier, in, kept, !request.options->noPrint && !request.options->noTables, req.scoreSink);
    req.scoreSink = brier->Sink();
    req.beforeGroup = [&](ProcContext* ctx) { return brier->BeforeGroup(ctx); };
    req.afterGroup = [&](ProcContext* ctx) { brier->AfterGroup(ctx); };
  }
  int rc = DriveProcedure(s, in, records, req);
  if (!request.output.outName.empty()) WriteScores(s, request, scores, &rc);
  if (brier) brier->Finish(&rc);
  return rc;
}

void RegisterProcedures(runtime::Session& s) {
  s.RegisterProc("SURVROC", RunSurvroc, CheckSurvroc);
  s.RegisterProc("HAZFIT", RunHazfit, CheckHazfit);
  s.RegisterProc("AFTFIT", RunAftfit, CheckAftfit);
  s.RegisterProc("SORT", RunSort, CheckSort);
  s.RegisterProc("MODELSTORE", RunModelStore, CheckModelStore);
}

}  // namespace kav::procs
