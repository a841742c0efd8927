// PROC SURVROC: option mapping, input and statements, then the procedure drive.
#include "procs/survroc.h"

#include "procs/fit_step.h"
#include "procs/sort.h"
#include "procs/step_driver.h"
#include "runtime/data_error.h"

namespace kav::procs {

namespace {

// What the options and statements of a step say before any data is read.
struct SurvrocRequest {
  std::unique_ptr<EvalOptions> options;
  std::string dataName;
  runtime::SourcePos dataPos;
  std::string restore;  // RESTORE=: the stored current model, "" for none
};

// Maps the options and checks the statements; throws StepError. Needs no data, so the check
// pass runs it over the whole script before the first step.
SurvrocRequest Prepare(const runtime::ProcStep& step) {
  std::string dataName, restore;
  runtime::SourcePos dataPos = step.proc.pos;
  auto options = MapEvalOptions(step.options, "SURVROC", [&](const runtime::OptionItem& o) {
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
    return false;
  });
  bool haveModel = false;
  for (const auto& st : step.statements) {
    if (std::holds_alternative<runtime::ModelStatement>(st.body)) {
      if (haveModel) throw runtime::StepError(st.head.pos, "only one MODEL statement is allowed.");
      haveModel = true;
      const auto& m = std::get<runtime::ModelStatement>(st.body);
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
  return SurvrocRequest{std::move(options), dataName, dataPos, restore};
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
  return DriveProcedure(s, in, records, req);
}

void RegisterProcedures(runtime::Session& s) {
  s.RegisterProc("SURVROC", RunSurvroc, CheckSurvroc);
  s.RegisterProc("HAZFIT", RunHazfit, CheckHazfit);
  s.RegisterProc("AFTFIT", RunAftfit, CheckAftfit);
  s.RegisterProc("SORT", RunSort, CheckSort);
}

}  // namespace kav::procs
