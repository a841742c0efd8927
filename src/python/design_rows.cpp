// Design rows of a fitting model: in a run of its own, the HAZFIT step is replaced by the design
// step, which levelizes the model on DATA= as the fitting procedures do (BuildFittingModel,
// zlevrgi) and reads the design rows of the member kavrows with that levelization (zlevrgd, zlevrgx).
#include "python/design_rows.h"

#include <cmath>
#include <limits>

#include "host/host.h"
#include "lev/lev.h"
#include "lev/model_builder.h"
#include "procs/model_effects.h"
#include "procs/step_driver.h"
#include "python/script_run.h"
#include "runtime/data/data_services.h"
#include "runtime/data/host_data_ops.h"

namespace kav::python {

namespace {

using runtime::StepError;

struct PoolGuard {
  host::Pool* pool = nullptr;
  ~PoolGuard() {
    if (pool != nullptr) host::Ops().poolDelete(pool);
  }
};

// The member that holds the rows to read (the step's DATA= holds the levels).
constexpr const char* kRowsMember = "kavrows";

const runtime::OptionValue& Required(const runtime::ProcStep& step, const char* name) {
  for (const runtime::OptionItem& o : step.options)
    if (o.Is(name) && o.value) return *o.value;
  throw StepError(step.proc.pos, std::string("the design step needs ") + name + "=.");
}

// Rows the fitting procedures leave out of a fit whatever their response: a missing or unknown
// value of a model variable, an effect that cannot be formed.
constexpr std::int32_t kExcluded = lev::kObsBadWeight | lev::kObsExplMissing | lev::kObsUnknownLevel |
                                   lev::kObsContMissing | lev::kObsEffectFailed;

int RunDesign(runtime::Session& s, const runtime::ProcStep& step, DesignResult* out) {
  const runtime::OptionValue& data = Required(step, "DATA");
  procs::StepInput lin = procs::OpenInput(s, step, data.text, data.pos);
  procs::StepInput rin = procs::OpenInput(s, step, kRowsMember, data.pos);
  if (!lin.by.vars.empty()) throw StepError(step.proc.pos, "the design step takes no BY statement.");
  if (lin.view->VarCount() != rin.view->VarCount())
    throw StepError(data.pos, "the rows must have the columns of DATA=, in the same order.");
  host::Install(&s.runtime().ops());
  runtime::SetDataServices({&s.libraries(), &s.formats()});
  const auto& ops = host::Ops();
  PoolGuard guard;
  if (ops.poolCreate(&guard.pool, 1 << 16, 0) != 0 || guard.pool == nullptr) throw std::bad_alloc();
  if (!lin.groups->Next()) throw StepError(data.pos, "DATA= has no rows.");
  runtime::PositionOnGroup(*lin.hostData, *lin.groups);
  procs::ModelEffects me;
  if (procs::BuildFittingModel(step, lin.hostData.get(), guard.pool, true, &me) != 0) return me.status;
  lev::LevModel* m = me.model;
  lev::LevContext* lc = lev::NewContext(guard.pool, lin.hostData.get(), m);
  if (lc == nullptr) throw std::bad_alloc();
  if (const int rgi = lev::zlevrgi(lc); rgi != lev::kRgiReady) {
    s.Error("the model cannot be levelized (levelization status " + std::to_string(rgi) + ").");
    return runtime::kErrorLevel;
  }
  const int p = m->nParm;
  for (int c = 0; c < p; ++c) {
    out->names.emplace_back(m->parmName[c]);
    out->labels.emplace_back(m->parmLabel[c]);
  }
  // The rows: a context over the rows' member with the levelized model (the variables are the same
  // numbers in both data sets).
  if (!rin.groups->Next()) return 0;
  runtime::PositionOnGroup(*rin.hostData, *rin.groups);
  lev::LevContext* rc = lev::NewContext(guard.pool, rin.hostData.get(), m);
  if (rc == nullptr) throw std::bad_alloc();
  if (lev::zlevseci(rc, rc->io->pool, 0) != lev::kSeciReady || rc->GetInit(rc) < 0) {
    s.Error("the design rows cannot be read.");
    return runtime::kErrorLevel;
  }
  const auto n = static_cast<std::size_t>(rin.groups->EndRow() - rin.groups->FirstRow());
  out->x.reserve(n * static_cast<std::size_t>(p));
  std::vector<double> row(static_cast<std::size_t>(p));
  while (rc->GetNext(rc) > 0) {
    const int st = lev::zlevrgd(rc, nullptr, nullptr, nullptr);
    if ((st & kExcluded) != 0 || lev::zlevrgx(rc, nullptr, nullptr, row.data()) != 0)
      row.assign(row.size(), std::numeric_limits<double>::quiet_NaN());
    out->x.insert(out->x.end(), row.begin(), row.end());
    ++out->rows;
  }
  out->ok = true;
  return 0;
}

}  // namespace

DesignResult DesignRows(const DesignRequest& request) {
  DesignResult result;
  ScriptRequest sr;
  sr.script = "proc hazfit data=kavlev;\n" + request.statements + "\nrun;\n";
  sr.members = {{"kavlev", request.levels}, {kRowsMember, request.rows}};
  sr.procedures.emplace_back("HAZFIT", [&result](runtime::Session& s, const runtime::ProcStep& step) {
    return RunDesign(s, step, &result);
  });
  const ScriptResult r = RunScript(sr);
  if (!result.ok || r.status != runtime::kExitOk) {
    result.ok = false;
    for (const runtime::LogEntry& e : r.log)
      if (e.severity == runtime::Severity::Error) result.error += (result.error.empty() ? "" : " ") + e.text;
    if (result.error.empty()) result.error = "the design rows could not be read";
  }
  return result;
}

ScriptResult GivenFitTables(ScriptRequest request, std::vector<procs::GivenCoxFit> fits) {
  request.procedures.emplace_back("HAZFIT", [&fits](runtime::Session& s, const runtime::ProcStep& step) {
    return procs::RunHazfitGiven(s, step, fits);
  });
  return RunScript(request);
}

}  // namespace kav::python
