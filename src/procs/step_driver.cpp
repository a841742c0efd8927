// Shared step driver: input data, statement records and the drive of the procedure through
// its operations vector.
#include "procs/step_driver.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

#include "frame/module.h"
#include "roc/roc_methods.h"
#include "store/store_api.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/output_dataset.h"
#include "runtime/data/var_names.h"
#include "runtime/graphs/graph_service.h"

namespace kav::procs {

using runtime::NameRef;
using runtime::ProcStep;
using runtime::SourcePos;
using runtime::StepError;
using runtime::StepStatement;

namespace {

// Returns the statement's body as T, or null when it holds another kind of statement.
template <typename T>
const T* As(const StepStatement& st) {
  return std::get_if<T>(&st.body);
}

// "line 58 of the file holds 'abc'" for a character column read from a file, else "".
std::string WhereText(const runtime::Variable& v) {
  if (v.type != runtime::kCharacter || v.firstTextLine <= 0) return "";
  return "line " + std::to_string(v.firstTextLine) + " of the file holds '" + v.firstText + "'";
}

// StepInput::timeLabel and sourceLabels, once the step's LABEL statements are applied.
void ReadGraphLabels(const ProcStep& step, StepInput& in) {
  // A variable not in the view, or one without a label, gives the empty string, so no entry is
  // made for it below.
  const auto labelOf = [&](const std::string& name) -> std::string {
    const int idx = in.view->Find(name);
    return idx < 0 ? std::string() : in.view->Var(idx).label;
  };
  // Counts every ROC statement of any form, so ROCn is the statement's position among all ROC
  // statements; the third ROC statement, a PRED= without NEGATE, is keyed ROC3.
  int roc = 0;
  for (const StepStatement& st : step.statements) {
    if (const auto* m = As<runtime::ModelStatement>(st)) in.timeLabel = labelOf(m->timeVar.text);
    const auto* r = As<runtime::RocStatement>(st);
    if (r == nullptr) continue;
    ++roc;
    // Only PRED= statements without their own label take the variable's label; the other ROC
    // statements only advance the counter.
    if (r->form != runtime::RocStatement::Form::Pred || r->label) continue;
    const std::string label = labelOf(r->pred.text);
    if (label.empty()) continue;
    // A negated predictor is keyed by its variable name with a minus sign, so -risk becomes -RISK,
    // and its label gets the same sign.
    std::string name = r->negate ? "-" + r->pred.text : "ROC" + std::to_string(roc);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    in.sourceLabels[name] = r->negate ? "-" + label : label;
  }
}

}  // namespace

// Returns the variable's 1-based number, which is what the host records take, so the fourth
// variable gives 4 and 0 is never returned. anyType lets character variables through, as BY,
// STRATA and ROC PRED= need.
int RequireVariable(const StepInput& in, const NameRef& name, const char* statement,
                    bool anyType) {
  const int idx = in.view->Find(name.text);
  if (idx < 0) {
    throw StepError(name.pos, "the variable " + name.text + " named in the " + statement +
                                  " statement is not in the data set " + in.table->Name() + ".");
  }
  if (!anyType && in.view->Var(idx).type != runtime::kNumeric) {
    const std::string where = WhereText(in.view->Var(idx));
    throw StepError(name.pos, "the variable " + name.text + " named in the " + statement +
                                  " statement must be numeric, but it is character in " +
                                  in.table->Name() + (where.empty() ? "" : " (" + where + ")") +
                                  ".");
  }
  return idx + 1;
}

// Reads DATA=, then applies the FORMAT and LABEL statements before graph labels are read and
// before BY and FREQ are checked, so the BY groups and the host data set see the step's formats
// and labels.
StepInput OpenInput(runtime::Session& s, const ProcStep& step, const std::string& dataName,
                    SourcePos dataPos) {
  StepInput in;
  if (dataName.empty()) {
    throw StepError(step.proc.pos, "PROC " + step.proc.upper + " needs an input data set (DATA=).");
  }
  const auto names = s.runtime().options().validVarName == 1 ? runtime::ValidVarName::Any
                                                             : runtime::ValidVarName::V7;
  try {
    runtime::MemberRef ref = s.libraries().ResolveNameOrPath(dataName);
    in.table = s.libraries().Read(ref, names);
  } catch (const runtime::DataError& e) {
    throw StepError(dataPos, e.what());
  }
  in.view = std::make_unique<runtime::DataView>(in.table);
  s.runtime().Message(2, 12, {std::string_view(in.table->Name()),
                              static_cast<long long>(in.table->Rows()), in.table->VarCount()});
  for (const StepStatement& st : step.statements) {
    try {
      if (const auto* f = As<runtime::FormatStatement>(st)) {
        for (const auto& a : f->assignments) {
          runtime::FormatSpec spec;
          // A FORMAT assignment without a format applies a default-constructed spec to its
          // variables.
          if (a.format) spec = runtime::ParseFormatSpec(a.format->text);
          for (const NameRef& v : a.vars) in.view->SetFormat(v.text, spec, &s.formats());
        }
      } else if (const auto* l = As<runtime::LabelStatement>(st)) {
        for (const auto& a : l->labels) in.view->SetLabel(a.var.text, a.text);
      }
    } catch (const runtime::DataError& e) {
      throw StepError(st.head.pos, e.what());
    }
  }
  ReadGraphLabels(step, in);
  // BY variables may be of any type, but FREQ must be numeric. With several FREQ statements the
  // last one's variable is kept, and in.freqVar holds the 1-based number RequireVariable returns.
  for (const StepStatement& st : step.statements) {
    if (const auto* b = As<runtime::ByStatement>(st)) {
      for (const auto& v : b->vars) {
        RequireVariable(in, v.var, "BY", true);
        in.by.vars.push_back({v.var.text, v.descending});
      }
      in.by.notSorted = b->notSorted;
    } else if (const auto* f = As<runtime::FreqStatement>(st)) {
      in.freqVar = RequireVariable(in, f->var, "FREQ");
    }
  }
  // Built after the BY list is complete and the view's formats are set; the host data set is made
  // from the same view.
  in.groups = std::make_unique<runtime::ByGroups>(*in.view, in.by, &s.formats());
  in.hostData = runtime::MakeHostDataSet(*in.view, &s.formats());
  // The BY variables are known before the first group is reached (model stores check theirs
  // against them when the sources are read).
  in.hostData->groups = in.groups.get();
  return in;
}

// Rejects evaluations whose estimates assume every row is at risk from time zero; `what` names the
// feature that breaks that, and pos is where the error points. Uno's concordance is checked first,
// so a step that has both gets the Uno message.
void CheckRiskSetEvaluation(const EvalOptions& options, const std::string& procName, const std::string& what,
                            runtime::SourcePos pos) {
  const RocInfo& info = options.info;
  if (info.concType == kConcUno) {
    throw StepError(pos, "PROC " + procName + ": Uno's concordance (CONCORDANCE=UNO) does not take " + what +
                             ": its censoring weights assume one risk set of rows at risk from time zero. Use "
                             "CONCORDANCE=HARRELL, which compares the rows within their risk sets.");
  }
  // Any ROC method, ROC flag or ROCOPTIONS item triggers this error, which names METHOD= when
  // FindRocMethod knows the method.
  if (info.method != kRocNone || info.rocFlags != 0 || options.anyRocOption) {
    const RocMethod* m = info.method != kRocNone ? FindRocMethod(info.method) : nullptr;
    const std::string name = m != nullptr ? "METHOD=" + std::string(m->keyword) : "time-dependent ROC/AUC";
    throw StepError(pos, "PROC " + procName + ": " + name + " does not take " + what +
                             ": its estimate of AUC(t) assumes one risk set of rows that are each at risk from "
                             "time zero to their own time, and would use the wrong risk sets. Remove ROCOPTIONS "
                             "and PLOTS=; CONCORDANCE=HARRELL compares the rows within their risk sets.");
  }
}

// Builds one host record per MODEL or ROC statement, in statement order, behind an empty anchor
// record. Every string and array a record points to is held in r's containers, so the records are
// only usable while r lives.
StatementRecords BuildStatementRecords(const StepInput& in, const ProcStep& step,
                                       runtime::Session* session) {
  StatementRecords r;
  host::Statement anchor{};
  anchor.name = "";
  r.records.push_back(anchor);
  auto text = [&r](const std::string& t) -> const std::string& { return r.texts.emplace_back(t); };
  for (const StepStatement& st : step.statements) {
    const auto* model = As<runtime::ModelStatement>(st);
    const auto* roc = As<runtime::RocStatement>(st);
    if (model == nullptr && roc == nullptr) continue;
    host::Statement rec{};
    const std::string& name = text(st.head.name);
    rec.name = name.c_str();
    rec.nameLen = static_cast<std::int32_t>(name.size());
    rec.line = st.head.pos.line;
    if (model != nullptr) {
      // MODEL variables must be numeric, and the record keeps their 1-based numbers.
      rec.timeVar = RequireVariable(in, model->timeVar, "MODEL");
      if (model->hasCensor) {
        rec.hasCensor = 1;
        rec.censorVar = RequireVariable(in, model->censorVar, "MODEL");
        // The censoring values are copied into r.numbers and the record points at that copy; an
        // empty list leaves a null pointer and a count of 0.
        const auto& values = r.numbers.emplace_back(model->censorValues);
        rec.censorCount = static_cast<std::int32_t>(values.size());
        rec.censorValues = values.empty() ? nullptr : values.data();
        // With no EVENTCODE= the record's event-code fields keep their zero-initialised values.
        if (std::vector<double> codes = ReadEventCodes(*model); !codes.empty()) {
          const auto& stored = r.numbers.emplace_back(std::move(codes));
          rec.eventCodeCount = static_cast<std::int32_t>(stored.size());
          rec.eventCodes = stored.data();
        }
      }
      if (model->hasEntry) rec.entryVar = RequireVariable(in, model->entryVar, "MODEL");
      // Every STRATA statement of the step is applied to each MODEL record. With more than one,
      // the record keeps the last one's list, and the earlier lists stay unused in r.varLists.
      for (const StepStatement& other : step.statements) {
        const auto* strata = As<runtime::StrataStatement>(other);
        if (strata == nullptr) continue;
        auto& numbers = r.varLists.emplace_back();
        for (const runtime::NameRef& v : strata->vars) numbers.push_back(RequireVariable(in, v, "STRATA", true));
        rec.strataCount = static_cast<std::int32_t>(numbers.size());
        rec.strataVars = numbers.data();
      }
    } else {
      if (roc->label) {
        const std::string& label = text(*roc->label);
        rec.label = label.c_str();
        rec.labelLen = static_cast<std::int32_t>(label.size());
      }
      switch (roc->form) {
        case runtime::RocStatement::Form::Pred:
          rec.optionBits = 0x40;
          rec.negate = roc->negate ? 1 : 0;
          // The procedure itself checks the type and names a character variable; where a
          // value in the file made it character is said here.
          rec.varNumber = RequireVariable(in, roc->pred, "ROC", true);
          // varNumber is 1-based, hence the minus one. The note is given only when a session is
          // passed and the file recorded a text value for the column.
          if (const std::string where = WhereText(in.view->Var(rec.varNumber - 1));
              session != nullptr && !where.empty()) {
            session->Note("The variable " + roc->pred.text + " is character: " + where +
                          ", not a number.");
          }
          break;
        case runtime::RocStatement::Form::Effects: {
          rec.optionBits = 0x20;
          auto& names = r.effects.emplace_back();
          for (const auto& e : roc->effects) {
            host::EffectName n{};
            // Names are blank-padded to the fixed field. A longer name is cut to the field's size
            // and nameLen gives the copied length; the name carries no terminating NUL.
            std::memset(n.name, ' ', sizeof n.name);
            const std::size_t len = std::min(e.text.size(), sizeof n.name);
            std::memcpy(n.name, e.text.data(), len);
            n.nameLen = static_cast<std::int32_t>(len);
            names.push_back(n);
          }
          rec.effectCount = static_cast<std::int32_t>(names.size());
          rec.effects = names.empty() ? nullptr : names.data();
          break;
        }
        case runtime::RocStatement::Form::Source: {
          const std::string& store = text(roc->source.text);
          rec.storeName = store.c_str();
          rec.storeNameLen = static_cast<std::int32_t>(store.size());
          rec.storeInfo = roc->storeInfo ? 1 : 0;
          break;
        }
      }
    }
    r.records.push_back(rec);
  }
  // Links are set only after every push_back, because growing the vector moves the records and
  // would leave earlier next pointers dangling. The last record's next keeps its zero-initialised
  // value.
  for (std::size_t i = 0; i + 1 < r.records.size(); ++i) r.records[i].next = &r.records[i + 1];
  return r;
}

namespace {

// RESTORE=: the parameter-block operation opens the store as the current model and reads its
// estimates (kind 2) and covariance (kind 3); the report path then names the procedure that
// fits that kind of model. Returns 0, or 8 when the store cannot be used (the messages say why).
int RestoreCurrentModel(ProcContext* ctx, const std::string& store) {
  // Kind 2 comes before kind 3, the estimates before the covariance. The first failing call
  // returns 8, and the second call is then not made.
  for (std::uint32_t kind : {2u, 3u}) {
    ParmBlock b{};
    b.type = 2;
    b.kind = kind;
    b.name = store.c_str();
    b.nameLen = static_cast<std::int32_t>(store.size());
    if (CallParmBlock(ctx, &b) != 0) return 8;
  }
  // The kind of model is what the store's records define, not the free text naming its creator.
  ctx->reportCtx->part2 = StoreModelKind(ctx->curStore) == kModelAft ? "AFTFIT" : "HAZFIT";
  ctx->reportCtx->part2Len = static_cast<std::int32_t>(std::strlen(ctx->reportCtx->part2));
  return 0;
}

// The step's plot options to the graph service, each with the labels that name the time axis
// and the predictors in legends.
void InstallPlotOptions(const StepInput& in, const EvalOptions& eo) {
  runtime::GraphService* g = runtime::GraphService::Current();
  if (g == nullptr) return;
  std::map<std::string, runtime::PlotOptions> all;
  // Each of the four graphs gets an entry, with default options when PLOTS= named none for it. The
  // time and source labels always replace whatever the entry held.
  for (const char* graph : {"AUCPlot", "AUCDiffPlot", "ROCPlot", "ROCPanel"}) {
    const auto it = eo.plotOptions.find(graph);
    runtime::PlotOptions o = it != eo.plotOptions.end() ? it->second : runtime::PlotOptions{};
    o.timeLabel = in.timeLabel;
    o.sourceLabels = in.sourceLabels;
    all[graph] = std::move(o);
  }
  g->SetPlotOptions(std::move(all));
}

}  // namespace

// Hands the procedure its statement records and a context built from the evaluation options. It
// then reads RESTORE= and the sources and runs each BY group between the caller's beforeGroup and
// afterGroup hooks, then calls terminate when the context has operations. It returns 12 when the
// context cannot be set up, else the step's highest code.
int DriveProcedure(runtime::Session& s, StepInput& in, StatementRecords& records,
                   const DriveRequest& request) {
  runtime::HostRuntime& rt = s.runtime();
  // Points the process block at the records' anchor; the end of the drive clears it again.
  rt.processBlock().statements = records.Anchor();
  runtime::SetDataServices({&s.libraries(), &s.formats()});
  mcn_main(&rt.controlBlock(), nullptr);

  ProcContext ctx{};
  EvalOptions* eo = request.options;
  ctx.rocInfo = &eo->info;
  ctx.noPrint = eo->noPrint ? 1 : 0;
  ctx.noTables = eo->noTables ? 1 : 0;
  InstallPlotOptions(in, *eo);
  ctx.byGroups = in.by.vars.empty() ? 0 : 1;
  ctx.freqVar = static_cast<std::uint32_t>(in.freqVar);
  ctx.scoreSink = request.scoreSink;
  // A nonzero result stops the step with 12 before the report context that the next lines fill is
  // touched.
  if (kavrskbr(&ctx) != 0) return 12;
  ctx.reportCtx->report = s.reportHandle;
  ctx.reportCtx->part1 = request.reportPart1;
  ctx.reportCtx->part1Len = static_cast<std::int32_t>(std::strlen(request.reportPart1));
  ctx.reportCtx->part2 = request.reportPart2;
  ctx.reportCtx->part2Len = static_cast<std::int32_t>(std::strlen(request.reportPart2));
  ctx.components->inputData = in.hostData.get();
  ctx.components->noCurrentModel = request.noCurrentModel ? 1 : 0;

  int stepRc = 0;
  try {
    // A failed RESTORE= sets stepRc to 8 and skips reading the sources, so the group loop below
    // never runs.
    if (!request.restore.empty()) stepRc = RestoreCurrentModel(&ctx, request.restore);
    const int readRc = stepRc != 0 ? 0 : CallReadSources(&ctx, records.First());
    // A read result of 5 counts as success here; any other nonzero result fails the step with 8.
    if (readRc != 0 && readRc != 5) {
      stepRc = 8;
    } else {
      if (ctx.rocStmtCount > 0 && ctx.components->model != nullptr) {
        if (CallReadRoc(&ctx, nullptr) != 0) stepRc = 8;
      }
      // Groups are driven until they run out, a hook stops the step, or a reset error sets 8. A
      // failed CallRun does not end the loop.
      while (stepRc < 8 && in.groups->Next()) {
        runtime::PositionOnGroup(*in.hostData, *in.groups);
        if (s.onByGroup) s.onByGroup(in.groups.get(), in.view.get());
        if (!in.by.vars.empty()) {
          rt.Message(2, 13, {std::string_view("BY group " + std::to_string(in.groups->GroupNumber()) +
                                              ": " + in.groups->ByLine())});
        }
        const int group = request.beforeGroup ? request.beforeGroup(&ctx) : kGroupRun;
        if (group == kGroupStop) break;
        // A skipped group still resets: stored sources advance to their next BY group.
        const int resetRc = CallReset(&ctx);
        // A reset result of 12 skips the group without running it and without failing the step.
        if (resetRc == 12) continue;
        if (resetRc != 0) {
          stepRc = 8;
          break;
        }
        if (group == kGroupSkip) continue;
        const bool ran = CallRun(&ctx, 0) == kStatusOk;
        // A group that fails raises the step's level to at least kReturnError and gets no
        // afterGroup call; later groups still run.
        if (!ran && ctx.maxReturnCode < kReturnError) ctx.maxReturnCode = kReturnError;
        if (ran && request.afterGroup) request.afterGroup(&ctx);
      }
    }
  } catch (const host::HostExit& e) {
    // A host exit ends the drive with at least 8, or with its own code when that is higher: code 4
    // gives 8, and code 12 gives 12.
    stepRc = std::max(stepRc, std::max(8, e.code));
  }
  stepRc = std::max(stepRc, ctx.maxReturnCode);
  // Terminate decides from the step's level whether output data sets are kept.
  ctx.maxReturnCode = stepRc;
  if (ctx.ops != nullptr) CallTerminate(&ctx);
  rt.processBlock().statements = nullptr;
  return stepRc;
}

// Collects the values of every EVENTCODE= option of the MODEL statement, in order: a list form
// gives each item, and a single value gives one. With time*status(0) / EVENTCODE=2 the result is
// {2}, while EVENTCODE=0 there is an error because 0 is a censoring value. No option gives an
// empty vector.
std::vector<double> ReadEventCodes(const runtime::ModelStatement& m) {
  std::vector<double> codes;
  for (const runtime::OptionItem& o : m.options) {
    if (!o.Is("EVENTCODE")) continue;
    if (!m.hasCensor) {
      throw runtime::StepError(o.pos, "EVENTCODE= names values of the status variable; write the "
                                      "MODEL statement as time*status(censoring values) / EVENTCODE=value.");
    }
    std::vector<runtime::OptionValue> values;
    if (o.form == runtime::OptionItem::Form::AssignList) {
      values = o.ListValues();
    } else if (o.value) {
      values.push_back(*o.value);
    }
    if (values.empty()) throw runtime::StepError(o.pos, "EVENTCODE= needs the status value of the event of interest.");
    for (const runtime::OptionValue& v : values) {
      if (v.kind != runtime::OptionValue::Kind::Number || !std::isfinite(v.number)) {
        throw runtime::StepError(v.pos, "EVENTCODE= needs numeric status values, not '" + v.text + "'.");
      }
      for (double c : m.censorValues) {
        if (c == v.number) {
          throw runtime::StepError(v.pos, "EVENTCODE=" + v.text + " is also a censoring value of " + m.censorVar.text +
                                              " (in parentheses); an event of interest cannot be censored.");
        }
      }
      codes.push_back(v.number);
    }
  }
  return codes;
}

// Reads OUT=, XBETA= and, when residuals is true, the five residual options into one request. It
// then checks that OUT= and at least one output variable are given and that no two names collide.
OutputRequest ReadOutputStatement(const runtime::OutputStatement& st, runtime::SourcePos head,
                                  const std::string& procName, bool residuals) {
  OutputRequest rq;
  struct Residual {
    const char* option;
    std::string OutputRequest::*field;
  };
  static const Residual kResiduals[] = {{"RESMART", &OutputRequest::resMart}, {"RESDEV", &OutputRequest::resDev},
                                        {"RESSCH", &OutputRequest::resSch}, {"RESSCO", &OutputRequest::resSco},
                                        {"WTRESSCH", &OutputRequest::wtResSch}};
  // Every name the statement gives, upper case, with its position: no two may be alike.
  std::vector<std::pair<std::string, runtime::SourcePos>> names;
  const auto upper = [](std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v;
  };
  for (const runtime::OptionItem& o : st.options) {
    const Residual* res = nullptr;
    for (const Residual& r : kResiduals) res = o.Is(r.option) ? &r : res;
    // OUT= takes any value, and XBETA= needs a word. Residual names must be words without a dot;
    // anything else, including a residual option when residuals is false, falls to the error
    // below.
    if (o.Is("OUT") && o.value) {
      rq.outName = o.value->text;
      rq.outPos = o.value->pos;
    } else if (o.Is("XBETA") && o.value && o.value->kind == runtime::OptionValue::Kind::Word) {
      rq.xbetaName = o.value->text;
      rq.xbetaPos = o.value->pos;
      names.emplace_back(upper(rq.xbetaName), o.value->pos);
    } else if (residuals && res != nullptr && o.value && o.value->kind == runtime::OptionValue::Kind::Word &&
               o.value->text.find('.') == std::string::npos) {
      if (!rq.AnyResidual()) rq.resPos = o.pos;
      rq.*(res->field) = o.value->text;
      names.emplace_back(upper(o.value->text), o.value->pos);
    } else {
      throw runtime::StepError(o.pos, "the OUTPUT statement option " + o.upper + " is not valid in PROC " + procName +
                                          (residuals ? "; valid: OUT=data-set, XBETA=, RESMART=, RESDEV= (variables), "
                                                       "RESSCH=, RESSCO=, WTRESSCH= (prefixes)."
                                                     : "; valid: OUT=data-set, XBETA=variable."));
    }
  }
  if (rq.outName.empty()) throw runtime::StepError(head, "the OUTPUT statement needs OUT=, the data set to write.");
  if (rq.xbetaName.empty() && !rq.AnyResidual()) {
    throw runtime::StepError(head, residuals ? "the OUTPUT statement needs XBETA= (the linear predictor) or a residual "
                                               "(RESMART=, RESDEV=, RESSCH=, RESSCO=, WTRESSCH=)."
                                             : "the OUTPUT statement needs XBETA=, the variable of the linear predictor.");
  }
  // Names are compared upper-cased, so xb and XB collide. The OUT= name is not among them, and
  // _OBS_ is refused for any of them.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].first == "_OBS_") {
      throw runtime::StepError(names[i].second, "_OBS_ is the observation number of the OUTPUT data set; name the variable otherwise.");
    }
    for (std::size_t j = 0; j < i; ++j)
      if (names[j].first == names[i].first) {
        throw runtime::StepError(names[i].second, "the OUTPUT statement names " + names[i].first +
                                                      " twice; each variable or prefix must be different.");
      }
  }
  return rq;
}

// Writes the BY variables first, without their formats and labels, then the given variables, one
// row per cell vector. A data error becomes a session error and raises *rc to kErrorLevel instead
// of throwing.
void WriteOutputRows(runtime::Session& s, const StepInput& in, const std::string& who, const std::string& what,
                     const std::string& name, const std::vector<runtime::Variable>& vars,
                     const std::vector<std::vector<OutCell>>& rows, int* rc) {
  try {
    std::vector<runtime::Variable> all;
    for (int k = 0; k < in.groups->ByCount(); ++k) {
      runtime::Variable v = in.view->Var(in.groups->VarIndices()[static_cast<std::size_t>(k)]);
      v.format = {};
      v.label.clear();
      all.push_back(v);
    }
    all.insert(all.end(), vars.begin(), vars.end());
    runtime::OutputDataset out(s.libraries().Resolve(name), all);
    for (const auto& r : rows) {
      std::vector<host::OutValue> vals;
      for (const OutCell& c : r) {
        // Cells map to columns by position, BY variables first; each holds either a number or text
        // and becomes the matching output value.
        if (std::holds_alternative<double>(c)) vals.emplace_back(std::get<double>(c));
        else vals.emplace_back(std::string_view(std::get<std::string>(c)));
      }
      out.AddRow(vals.data(), static_cast<int>(vals.size()));
    }
    out.Commit();
    s.Note("The data set " + out.Target().displayName + " has " + std::to_string(rows.size()) + " observations.");
  } catch (const runtime::DataError& e) {
    s.Error(who + ": " + what + name + ": " + e.what());
    *rc = std::max(*rc, runtime::kErrorLevel);
  }
}

}  // namespace kav::procs
