// PROC SURVROC: option mapping, input and statements, then the procedure drive.
#include "procs/survroc.h"

#include "procs/fit_step.h"
#include "procs/sort.h"
#include "procs/step_driver.h"

namespace kav::procs {

int RunSurvroc(runtime::Session& s, const runtime::ProcStep& step) {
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
  StepInput in = OpenInput(s, step, dataName, dataPos);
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
    if (const auto* r = std::get_if<runtime::RocStatement>(&st.body)) {
      if (r->form == runtime::RocStatement::Form::Effects) {
        throw runtime::StepError(st.head.pos, "a ROC statement in PROC SURVROC names a variable "
                                              "(PRED=) or a store (SOURCE=), not effects.");
      }
    }
  }
  if (!haveModel) {
    throw runtime::StepError(step.proc.pos, "PROC SURVROC needs a MODEL statement naming the "
                                            "survival time, e.g. MODEL time*status(0);.");
  }
  StatementRecords records = BuildStatementRecords(in, step);
  DriveRequest req;
  req.options = options.get();
  req.reportPart1 = "Survroc";
  req.reportPart2 = "ROC";
  req.restore = restore;
  return DriveProcedure(s, in, records, req);
}

void RegisterProcedures(runtime::Session& s) {
  s.RegisterProc("SURVROC", RunSurvroc);
  s.RegisterProc("HAZFIT", RunHazfit);
  s.RegisterProc("AFTFIT", RunAftfit);
  s.RegisterProc("SORT", RunSort);
}

}  // namespace kav::procs
