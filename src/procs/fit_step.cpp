// PROC HAZFIT and PROC AFTFIT: options and statements, the per-BY-group fit over the design
// rows of the levelized model, the step's own tables, OUTEST= and the OUTPUT statement's
// per-observation linear predictor, the fitted model handed to the procedure as its current
// model, and STORE=.
#include "procs/fit_step.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "fit/aft.h"
#include "fit/cox.h"
#include "fit/cox_diagnostics.h"
#include "frame/module.h"
#include "lev/lev.h"
#include "lev/model_builder.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"
#include "procs/fit_texts.h"
#include "procs/model_effects.h"
#include "procs/prediction_step.h"
#include "procs/proc_table.h"
#include "procs/step_driver.h"
#include "runtime/data/data_error.h"
#include "runtime/data/item_store.h"
#include "store/model_writer.h"
#include "store/store_names.h"

namespace kav::procs {

using runtime::OptionItem;
using runtime::OptionValue;
using runtime::StepError;

namespace {

// ---------------------------------------------------------------------------------------------
// What the step asks for.

struct FitRequest {
  bool cox = true;
  fit::Ties ties = fit::Ties::kBreslow;
  fit::AftDist dist = fit::AftDist::kWeibull;
  double alpha = 0.05;
  bool covb = false;  // MODEL / COVB: the CovB table
  fit::FitOptions fitOptions;
  std::string store;  // STORE=, as written
  runtime::SourcePos storePos;
  std::string outest;  // OUTEST=
  runtime::SourcePos outestPos;
  OutputRequest output;  // OUTPUT OUT= XBETA= (HAZFIT: and residuals), outName "" for none
  // ZPH[(TRANSFORM=KM|RANK|IDENTITY|LOG)]: the test of proportional hazards.
  bool zph = false;
  fit::TimeTransform zphTransform = fit::TimeTransform::kKm;
  runtime::SourcePos zphPos;
  std::shared_ptr<PredictionRequest> brier;  // BRIER(...), null for none
  const char* procName = "HAZFIT";
  // SHOW=: which tables are printed, the fit's (model information to estimates), the
  // evaluation's (concordance, AUC), or both.
  bool showFit = true;
  bool showEvaluation = true;
  // MODEL / ROBUST (the sandwich covariance), and the STRATA, WEIGHT and ID statements (null
  // when absent; they point into the step the plan keeps). HAZFIT: a baseline hazard per
  // stratum; AFTFIT: a scale per stratum.
  bool robust = false;
  const runtime::StrataStatement* strata = nullptr;
  const runtime::NameRef* weightVar = nullptr;
  const runtime::NameRef* idVar = nullptr;
};

const char* TiesName(fit::Ties t) {
  switch (t) {
    case fit::Ties::kBreslow: return "BRESLOW";
    case fit::Ties::kEfron: return "EFRON";
    case fit::Ties::kDiscrete: return "DISCRETE";
    case fit::Ties::kExact: return "EXACT";
  }
  return "";
}

void ReadModelOptions(const runtime::ModelStatement& m, FitRequest* rq) {
  for (const OptionItem& o : m.options) {
    const std::string v = o.value ? o.value->upper : std::string();
    if (rq->cox && o.Is("TIES") && o.value) {
      if (v == "BRESLOW") rq->ties = fit::Ties::kBreslow;
      else if (v == "EFRON") rq->ties = fit::Ties::kEfron;
      else if (v == "DISCRETE") rq->ties = fit::Ties::kDiscrete;
      else if (v == "EXACT") rq->ties = fit::Ties::kExact;
      else throw StepError(o.value->pos, "TIES=" + o.value->text + " is not known; valid: BRESLOW, EFRON, DISCRETE, EXACT.");
    } else if (!rq->cox && (o.Is("DIST") || o.Is("DISTRIBUTION") || o.Is("D")) && o.value) {
      const fit::AftDistribution* d = fit::FindAftDistribution(v);
      if (d == nullptr) throw StepError(o.value->pos, "DIST=" + o.value->text + " is not known; valid: " + fit::AftDistributionNames() + ".");
      rq->dist = d->id;
    } else if (o.Is("COVB") && !o.value) {
      rq->covb = true;
    } else if (o.Is("ROBUST") && !o.value) {
      rq->robust = true;
    } else if ((o.Is("ALPHA") || o.Is("MAXITER") || o.Is("GCONV")) && o.value &&
               o.value->kind == OptionValue::Kind::Number) {
      const double x = o.value->number;
      if (o.Is("ALPHA")) {
        if (!(x > 0 && x < 1)) throw StepError(o.value->pos, "ALPHA= must lie between 0 and 1.");
        rq->alpha = x;
      } else if (o.Is("MAXITER")) {
        if (!(x >= 1 && x <= 1000) || x != std::floor(x)) throw StepError(o.value->pos, "MAXITER= must be a whole number from 1 to 1000.");
        rq->fitOptions.maxIter = static_cast<int>(x);
      } else {
        if (!(x > 0 && x < 1)) throw StepError(o.value->pos, "GCONV= must lie between 0 and 1.");
        rq->fitOptions.gconv = x;
      }
    } else {
      throw StepError(o.pos, "the MODEL statement option " + o.upper + " is not valid in PROC " + rq->procName +
                                 "; valid: " + (rq->cox ? "TIES=" : "DIST=") + ", ALPHA=, MAXITER=, GCONV=, COVB, ROBUST.");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tables.

// The parameter estimates after the regression coefficients of an AFT fit: the scale and the
// rows of the distribution's table entry; a fixed scale gets a note. With a scale per stratum
// the rows that follow the scale are repeated per stratum, their labels naming it (a shape,
// the last row of a distribution that has one, is common to the strata and shown once). With
// ROBUST the robust standard error follows the model-based one and the limits use it.
void AftParameterRows(const fit::AftFit& aft, fit::AftDist dist, double z, const std::vector<std::string>& strataNames,
                      ProcTable* t) {
  const bool robust = !aft.robustCov.empty();
  const bool stratified = aft.nScale > 1;
  const bool hasShape = fit::AftDistributionOf(dist).hasShape;
  const auto np = static_cast<std::size_t>(aft.nParm);
  fit::AftFit v = aft;
  std::optional<fit::AftParameterRow> shape;
  for (int s = 0; s < std::max(aft.nScale, 1); ++s) {
    const auto ix = static_cast<std::size_t>(aft.scaleIndex + s);
    if (aft.nScale > 0) {
      v.scale = aft.scales[static_cast<std::size_t>(s)];
      v.logScaleSE = aft.logScaleSEs[static_cast<std::size_t>(s)];
    }
    std::vector<fit::AftParameterRow> rows = fit::AftParameterRows(v, dist, z);
    std::vector<fit::AftParameterRow> rrows;
    if (robust && aft.nScale > 0) {
      fit::AftFit rv = v;
      rv.logScaleSE = std::sqrt(aft.robustCov[ix * np + ix]);
      rrows = fit::AftParameterRows(rv, dist, z);
    }
    if (stratified && hasShape) {
      shape = rows.back();
      rows.pop_back();
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const fit::AftParameterRow& r = rows[k];
      const std::string label = stratified ? CatalogText(fit_text::kLabelStratumScale, {std::string_view(r.label), static_cast<long long>(s + 1),
                                                                                       std::string_view(strataNames[static_cast<std::size_t>(s)])})
                                           : std::string(r.label);
      if (!r.estimated) {
        t->Row({std::string(r.name), label, 0.0, r.estimate});
      } else if (!rrows.empty()) {
        t->Row({std::string(r.name), label, 1.0, r.estimate, r.stdErr, rrows[k].stdErr, rrows[k].lower, rrows[k].upper});
      } else if (robust) {
        t->Row({std::string(r.name), label, 1.0, r.estimate, r.stdErr, std::nan(""), r.lower, r.upper});
      } else {
        t->Row({std::string(r.name), label, 1.0, r.estimate, r.stdErr, r.lower, r.upper});
      }
    }
  }
  if (shape) t->Row({std::string(shape->name), std::string(shape->label), 1.0, shape->estimate, shape->stdErr, shape->lower, shape->upper});
  if (aft.scaleIndex < 0) {
    const fit::AftDistribution& d = fit::AftDistributionOf(dist);
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.12g", d.fixedScale);
    t->Note(CatalogText(fit_text::kNoteFixedScale, {std::string_view(d.name), std::string_view(scale)}));
  }
}

std::string Trim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  s.erase(0, s.find_first_not_of(' '));
  return s;
}

std::string VarName(const host::VarDesc* v) {
  return v == nullptr ? std::string() : std::string(v->name, static_cast<std::size_t>(v->nameLen));
}

// Why the model cannot be set up on a group's data (zlevrgi status `rgi`): empty when the
// levelization has logged an error that says it (a knot outside the data, a model past
// MEMLIMIT=, a reference level that is not a level), else the variable or effect concerned.
std::string SetUpFailure(const lev::LevModel& m, int rgi, bool logged) {
  if (logged) return {};
  if (rgi == lev::kRgiNoLevels) {
    for (int i = 0; i < m.nClass; ++i) {
      if (m.classVars[i].var != nullptr && m.classVars[i].nLevels == 0)
        return "the CLASS variable " + VarName(m.classVars[i].var) + " has no non-missing value in the observations used.";
    }
    for (int j = 0; j < m.nCont; ++j) {
      if (m.contVars[j].var != nullptr && IsMissing(m.contVars[j].centre))
        return "the variable " + VarName(m.contVars[j].var) + " of the model has no non-missing value in the observations used.";
    }
  }
  if (rgi == lev::kRgiEftFailed) return "the constructed effects of the model cannot be set up on the data.";
  return "the model cannot be set up on the data (levelization status " + std::to_string(rgi) + ").";
}

// ---------------------------------------------------------------------------------------------
// One BY group's fit.

// The rows of a group as the fitter takes them (fit/cox.h describes the layout): entry (MODEL
// (start, stop)), weight (WEIGHT), strata (STRATA: the number of the row's stratum in
// strataNames, which lists the combinations of formatted values in sorted order) and cluster
// (ID) are empty when their statement is absent.
struct GroupData {
  std::vector<double> time, event, freq, x;
  std::vector<double> entry, weight;
  std::vector<std::int64_t> strata, cluster;
  std::vector<std::string> strataNames;
  std::vector<std::string> strataKeys;  // the same combinations as the fit keys them (values joined by \x1f)
  std::vector<std::int64_t> row;  // each used row's position among the group's observations
  std::int64_t read = 0, used = 0, nonPositive = 0;
  std::int64_t noWeight = 0;  // rows left out for a missing or zero WEIGHT value
  double freqRead = 0, freqUsed = 0, weightUsed = 0;
};

// The fit of one group as the current model and the store see it: the model, the estimates of
// its design columns with their packed covariance, the BY values (AFT: with the scale).
struct GroupResult {
  int status = fit::kFitBadInput;
  store::ModelStoreGroup stored;
  double scale = 1;
  bool logTime = true;
};

class FitStep {
 public:
  FitStep(runtime::Session& s, const runtime::ProcStep& step, StepInput& in, const FitRequest& rq,
          const runtime::ModelStatement& model, const EvalOptions& eo)
      : s_(s), step_(step), in_(in), rq_(rq), model_(model), print_(!eo.noPrint && rq.showFit) {
    if (rq.brier) pred_ = std::make_unique<PredictionStep>(s, *rq.brier, rq.procName, rq.cox ? "Hazfit" : "Aftfit", !eo.noPrint && !eo.noTables && rq.showEvaluation);
  }
  ~FitStep() {
    for (host::Pool* p : pools_) host::Ops().poolDelete(p);
  }
  FitStep(const FitStep&) = delete;
  FitStep& operator=(const FitStep&) = delete;

  int BeforeGroup(ProcContext* ctx);
  int Finish(int driveRc);
  // The fits made elsewhere, one per group (RunHazfitGiven): only the tables are made.
  void UseGivenFits(const std::vector<GivenCoxFit>* fits) { given_ = fits; }

 private:
  // A group's fit: the Cox or the AFT fit, and what the current model and the store keep.
  struct GroupFit {
    std::optional<fit::CoxFit> cox;
    std::optional<fit::AftFit> aft;
    GroupResult result;
  };

  // An empty message: the reason is already in the log.
  int Fail(ProcContext* ctx, const std::string& message) {
    if (!message.empty()) s_.Error("PROC " + std::string(rq_.procName) + ": " + message + GroupText());
    failed_ = true;
    if (ctx != nullptr) ctx->maxReturnCode = std::max(ctx->maxReturnCode, runtime::kErrorLevel);
    return kGroupSkip;
  }
  std::string GroupText() const {
    return in_.by.vars.empty() ? std::string() : " (BY group " + in_.groups->ByLine() + ")";
  }
  int SetUpModel(ProcContext* ctx, host::Pool* pool, lev::LevModel** model, lev::LevContext** context);
  bool ReadRows(lev::LevContext* lc, GroupData* g, std::string* error);
  bool CheckOverlaps(const GroupData& g, const std::map<std::string, std::int64_t>& ids,
                     const std::vector<std::int64_t>& rowObs, std::string* error) const;
  GroupFit FitGroup(const GroupData& g, lev::LevModel* m) const;
  int MakeCurrentModel(ProcContext* ctx, lev::LevContext* lc, const GroupData& g, GroupResult r);
  // The first part of the step's table paths.
  const char* Part1() const { return rq_.cox ? "Hazfit" : "Aftfit"; }
  void Tables(const GroupData& g, const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft);
  void DataTables(const GroupData& g, const lev::LevModel& m);
  void StrataTable(const GroupData& g);
  void FitTables(const GroupData& g, const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft);
  void EstimateTables(const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft);
  int WriteStore(std::string* error);
  void FitSubModels(ProcContext* ctx, lev::LevModel& m, const GroupData& g);
  // OUTEST= has a RobustStdErr column: a Cox fit with ROBUST.
  [[nodiscard]] bool OutestRobust() const { return rq_.cox && rq_.robust; }
  void OutestRows(const lev::LevModel& m, const std::vector<double>& est, const std::vector<double>& se,
                  const fit::CoxFit* cox, const fit::AftFit* aft);
  void ScoreRows(lev::LevContext* lc, const std::vector<double>& beta);
  std::string Diagnostics(const GroupData& g, const lev::LevModel& m, const fit::CoxFit& cox);
  void PhTestTable(const lev::LevModel& m, const fit::PhTestResult& z);
  void ResidualCells(std::int64_t position, std::size_t p, std::vector<Cell>* out) const;
  void WriteOutput(int* rc);
  void WriteRows(const char* what, const std::string& name, std::vector<runtime::Variable> vars,
                 const std::vector<std::vector<Cell>>& rows, int* rc);

  runtime::Session& s_;
  const runtime::ProcStep& step_;
  StepInput& in_;
  const FitRequest& rq_;
  const runtime::ModelStatement& model_;
  bool print_;
  bool failed_ = false;
  std::vector<host::Pool*> pools_;
  std::vector<GroupResult> groups_;
  std::vector<std::vector<Cell>> outest_;  // rows of OUTEST=
  // Rows of the OUTPUT data set: the BY values, the input observation number, x'beta, the
  // residuals (the per-parameter ones over the parameters of the row's group, scoredGroup_).
  std::vector<std::vector<Cell>> scored_;
  std::vector<std::size_t> scoredGroup_;
  // The per-parameter residual variables: every group's parameter names in order of first
  // appearance, and each group's parameters as indices into them.
  std::vector<std::string> residualLabels_;
  std::vector<std::vector<std::size_t>> residualColumns_;
  // The current group's residuals by position among its observations (empty: none asked).
  fit::CoxResiduals residuals_;
  std::vector<std::int64_t> residualRow_;  // position -> index into residuals_, -1 unused
  // What each sub-model statement hands the procedure: its selection mask over the model's
  // columns, its estimates and packed covariance over the selected columns.
  struct SubFit {
    std::string mask;
    std::vector<double> estimate, covPacked;
  };
  std::deque<SubFit> subFits_;
  std::unique_ptr<PredictionStep> pred_;  // BRIER(...)
  std::vector<std::string> strataNames_;  // the current group's strata, for the AFT scale rows
  const std::vector<GivenCoxFit>* given_ = nullptr;
  std::size_t givenAt_ = 0;
};

// The error of a fit refused before its first iteration (fit statuses kFitHugeValues,
// kFitWorkBound, kFitTooManyParameters).
std::string RefusalText(const lev::LevModel& m, const GroupData& g, const fit::CoxFit* cox, const fit::AftFit* aft) {
  const int status = cox ? cox->status : aft->status;
  char buf[320];
  if (status == fit::kFitHugeValues) {
    const int col = cox ? cox->hugeColumn : aft->hugeColumn;
    const std::string name = col >= 0 && col < m.nParm ? std::string(m.parmName[col]) : std::string("?");
    double big = 0;
    for (std::size_t i = static_cast<std::size_t>(col); col >= 0 && i < g.x.size(); i += static_cast<std::size_t>(m.nParm))
      big = std::max(big, std::fabs(g.x[i]));
    std::snprintf(buf, sizeof buf, "%.6g", big);
    return "the values of the parameter " + name + " are too large for the fit (up to " + buf +
           " in magnitude; their squares overflow): rescale the variable, for example to other units.";
  }
  if (status == fit::kFitWorkBound) {
    std::snprintf(buf, sizeof buf,
                  "TIES=DISCRETE would need about %.3g multiply-adds for each evaluation of the likelihood, more "
                  "than its bound of %.3g; the largest tie is %.17g events at time %.12g. Use TIES=EFRON, whose "
                  "cost does not depend on the size of the ties.",
                  cox->boundWork, fit::kDiscreteWorkLimit, cox->boundTies, cox->boundTime);
    return buf;
  }
  int k = 0;
  const std::vector<std::uint8_t>& al = cox ? cox->aliased : aft->aliased;
  for (std::uint8_t a : al) k += a == 0 ? 1 : 0;
  if (cox) {
    std::snprintf(buf, sizeof buf,
                  "the model has %d parameters to estimate but the data have only %.17g events: the partial "
                  "likelihood cannot determine them. Use fewer effects (or fewer spline knots).",
                  k, cox->events);
  } else {
    std::snprintf(buf, sizeof buf,
                  "the model has %d parameters to estimate (the scale and shape included) but the data have only "
                  "%.17g observations. Use fewer effects (or fewer spline knots).",
                  k, aft->events + aft->censored);
  }
  return buf;
}

std::string NumText(double v) {
  char value[32];
  std::snprintf(value, sizeof value, "%.12g", v);
  return std::string(value);
}

// The stratum numbers of the rows: the keys (formatted values joined by \x1f) in sorted order.
void AssignStrata(const std::map<std::string, std::vector<std::size_t>>& strataRows, GroupData* g) {
  g->strata.assign(g->time.size(), 0);
  for (const auto& [key, members] : strataRows) {
    for (std::size_t r : members) g->strata[r] = static_cast<std::int64_t>(g->strataNames.size());
    std::string name = key;
    std::replace(name.begin(), name.end(), '\x1f', ' ');
    g->strataNames.push_back(name);
    g->strataKeys.push_back(key);
  }
}

bool FitStep::ReadRows(lev::LevContext* lc, GroupData* g, std::string* error) {
  host::DataSet* ds = in_.hostData.get();
  const auto& ops = host::Ops();
  const int timeVar = RequireVariable(in_, model_.timeVar, "MODEL");
  const int censVar = model_.hasCensor ? RequireVariable(in_, model_.censorVar, "MODEL") : 0;
  const int p = lc->model->nParm;
  std::vector<double> row(static_cast<std::size_t>(p));
  // The rows of the group at most, reserved at once: growing by doubling would hold the old and
  // the new buffer together, up to three times the design (the memory plan counts it once).
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(in_.groups->EndRow() - in_.groups->FirstRow(), 0));
  g->x.reserve(rows * static_cast<std::size_t>(p));
  g->time.reserve(rows);
  g->event.reserve(rows);
  g->freq.reserve(rows);
  if (lev::zlevseci(lc, lc->io->pool, 0) != lev::kSeciReady) {
    *error = "the design rows of the model cannot be built on " + in_.table->Name() + ".";
    return false;
  }
  if (lc->GetInit(lc) < 0) {
    *error = "the data set " + in_.table->Name() + " cannot be read.";
    return false;
  }
  constexpr std::int32_t kExcluded = lev::kObsBadWeight | lev::kObsExplMissing | lev::kObsUnknownLevel |
                                     lev::kObsContMissing | lev::kObsEffectFailed;
  const bool logTime = !rq_.cox && fit::AftLogTime(rq_.dist);
  const int entryVar = model_.hasEntry ? RequireVariable(in_, model_.entryVar, "MODEL") : 0;
  const int weightVar = rq_.weightVar != nullptr ? RequireVariable(in_, *rq_.weightVar, "WEIGHT") : 0;
  const int idVar = rq_.idVar != nullptr ? RequireVariable(in_, *rq_.idVar, "ID", true) : 0;
  std::vector<int> strataVars;
  if (rq_.strata != nullptr)
    for (const runtime::NameRef& v : rq_.strata->vars) strataVars.push_back(RequireVariable(in_, v, "STRATA", true));
  // The key of a row's stratum (its formatted values joined) and of its subject (the raw ID
  // value); empty when a value is missing, and the row is then not used.
  const auto formatted = [&](int var) {
    char buf[256];
    const int len = ops.formattedValue(ds, var, buf, static_cast<int>(sizeof buf));
    return Trim(std::string(buf, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof buf)))));
  };
  const auto missingValue = [&](int var) {
    if (in_.view->Var(var - 1).type == runtime::kNumeric) return !std::isfinite(ops.numValue(ds, var));
    const char* text = nullptr;
    int len = 0;
    return ops.textValue(ds, var, &text, &len) != 0 || Trim(std::string(text, static_cast<std::size_t>(std::max(len, 0)))).empty();
  };
  std::map<std::string, std::vector<std::size_t>> strataRows;  // key -> rows, ids given below
  std::map<std::string, std::int64_t> ids;
  std::vector<std::int64_t> rowObs;  // the observation number of every used row
  while (lc->GetNext(lc) > 0) {
    const std::int64_t obs = in_.groups->FirstRow() + g->read + 1;
    ++g->read;
    const double f = in_.freqVar > 0 ? ops.numValue(ds, in_.freqVar) : 1.0;
    const double fw = std::isfinite(f) ? std::floor(f) : 0.0;
    g->freqRead += std::max(fw, 0.0);
    const int st = lev::zlevrgd(lc, nullptr, nullptr, nullptr);
    const double t = ops.numValue(ds, timeVar);
    const double c = censVar > 0 ? ops.numValue(ds, censVar) : 0.0;
    if ((st & kExcluded) != 0 || !std::isfinite(t) || !std::isfinite(c) || fw < 1) continue;
    const double start = entryVar > 0 ? ops.numValue(ds, entryVar) : 0.0;
    const double wt = weightVar > 0 ? ops.numValue(ds, weightVar) : 1.0;
    if (!std::isfinite(start)) continue;
    if (!std::isfinite(wt)) {
      ++g->noWeight;
      continue;
    }
    if (wt < 0) {
      *error = "the weight " + rq_.weightVar->text + " is negative (" + NumText(wt) + ") in observation " +
               std::to_string(obs) + " of " + in_.table->Name() + "; case weights must not be negative.";
      return false;
    }
    if (wt == 0) {
      ++g->noWeight;
      continue;
    }
    std::string stratum;
    bool missingKey = false;
    for (std::size_t k = 0; k < strataVars.size(); ++k) {
      missingKey = missingKey || missingValue(strataVars[k]);
      stratum += (k > 0 ? std::string(1, '\x1f') : std::string()) + formatted(strataVars[k]);
    }
    if (missingKey || (idVar > 0 && missingValue(idVar))) continue;
    if (entryVar > 0 && !(start < t)) {
      *error = "the start time " + model_.entryVar.text + " (" + NumText(start) + ") is not before the stop time " +
               model_.timeVar.text + " (" + NumText(t) + ") in observation " + std::to_string(obs) + " of " +
               in_.table->Name() + "; a row is at risk in (start, stop], so start must be less than stop.";
      return false;
    }
    if (t < 0 && entryVar == 0) {
      char value[32];
      std::snprintf(value, sizeof value, "%.12g", t);
      *error = "the survival time " + model_.timeVar.text + " is negative (" + value +
               ") in observation " + std::to_string(obs) + " of " + in_.table->Name() + "; survival times must not be negative.";
      return false;
    }
    if (logTime && t <= 0) {
      ++g->nonPositive;
      continue;
    }
    if (lev::zlevrgx(lc, nullptr, nullptr, row.data()) != 0) continue;
    bool censored = false;
    for (double v : model_.censorValues) censored = censored || v == c;
    g->time.push_back(t);
    g->event.push_back(censored ? 0.0 : 1.0);
    g->freq.push_back(fw);
    g->x.insert(g->x.end(), row.begin(), row.end());
    if (entryVar > 0) g->entry.push_back(start);
    if (weightVar > 0) g->weight.push_back(wt);
    if (!strataVars.empty()) strataRows[stratum].push_back(g->time.size() - 1);
    if (idVar > 0) {
      std::string key;
      if (in_.view->Var(idVar - 1).type == runtime::kNumeric) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", ops.numValue(ds, idVar));
        key = buf;
      } else {
        const char* text = nullptr;
        int len = 0;
        (void)ops.textValue(ds, idVar, &text, &len);  // not missing: checked above
        key = Trim(std::string(text, static_cast<std::size_t>(std::max(len, 0))));
      }
      g->cluster.push_back(ids.emplace(key, static_cast<std::int64_t>(ids.size())).first->second);
    }
    rowObs.push_back(obs);
    g->row.push_back(g->read - 1);
    ++g->used;
    g->freqUsed += fw;
    g->weightUsed += fw * wt;
  }
  if (!strataVars.empty()) AssignStrata(strataRows, g);
  return entryVar == 0 || idVar == 0 || CheckOverlaps(*g, ids, rowObs, error);
}

// A scale per stratum needs an event in each stratum (the censored rows alone drive the
// stratum's scale to a bound) and two observations at least (one event alone fits its own
// time exactly as the scale goes to 0). Empty when every stratum has both.
std::string AftStrataFailure(const GroupData& g) {
  const std::size_t ns = g.strataNames.size();
  std::vector<double> total(ns, 0.0), events(ns, 0.0);
  for (std::size_t r = 0; r < g.strata.size(); ++r) {
    const auto k = static_cast<std::size_t>(g.strata[r]);
    total[k] += g.freq[r];
    events[k] += g.event[r] * g.freq[r];
  }
  for (std::size_t k = 0; k < ns; ++k) {
    if (events[k] == 0 || total[k] < 2) {
      return "the stratum " + std::to_string(k + 1) + " (" + g.strataNames[k] + ") has " +
             (events[k] == 0 ? "no event among its " + NumText(total[k]) + " observation(s)"
                             : std::string("a single observation")) +
             ": its scale cannot be estimated. Merge it with another stratum or leave its observations out.";
    }
  }
  return {};
}

// One subject's (start, stop] rows must not overlap: it would be at risk twice at a time.
// `ids` maps each ID value to its cluster number, rowObs gives each row's observation number.
bool FitStep::CheckOverlaps(const GroupData& g, const std::map<std::string, std::int64_t>& ids,
                            const std::vector<std::int64_t>& rowObs, std::string* error) const {
  std::vector<std::size_t> order(g.time.size());
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (g.cluster[a] != g.cluster[b]) return g.cluster[a] < g.cluster[b];
    return g.entry[a] != g.entry[b] ? g.entry[a] < g.entry[b] : a < b;
  });
  for (std::size_t q = 1; q < order.size(); ++q) {
    const std::size_t a = order[q - 1], b = order[q];
    if (g.cluster[a] != g.cluster[b] || g.entry[b] >= g.time[a]) continue;
    std::string id;
    for (const auto& [key, number] : ids)
      if (number == g.cluster[a]) id = key;
    *error = "the observations " + std::to_string(rowObs[a]) + " and " + std::to_string(rowObs[b]) + " of " +
             in_.table->Name() + " have the same " + rq_.idVar->text + " (" + id + ") and overlapping intervals (" +
             NumText(g.entry[a]) + ", " + NumText(g.time[a]) + "] and (" + NumText(g.entry[b]) + ", " +
             NumText(g.time[b]) + "]: a subject is at risk at most once at each time.";
    return false;
  }
  return true;
}

// The model of the step levelized on the group's data: its effects from the statements, its
// columns, the memory it will need checked against MEMLIMIT=, and every CLASS variable with two
// levels at least. kGroupRun with *model and *lc set, else the driver's answer for the group.
int FitStep::SetUpModel(ProcContext* ctx, host::Pool* pool, lev::LevModel** model, lev::LevContext** context) {
  ModelEffects me;
  if (BuildFittingModel(step_, in_.hostData.get(), pool, rq_.cox, &me) != 0) {
    failed_ = true;
    ctx->maxReturnCode = std::max(ctx->maxReturnCode, runtime::kErrorLevel);
    return kGroupStop;  // the statements are wrong: every group would fail alike
  }
  lev::LevModel* m = me.model;
  lev::LevContext* lc = lev::NewContext(pool, in_.hostData.get(), m);
  if (lc == nullptr) return Fail(ctx, "out of memory.");
  // What the group will hold once the model has its columns: the design rows of every
  // observation of the group, the fit's centred copy of them (and a ROC sub-model's columns
  // with its own copy), time, event and frequency per row, and the fit's p x p matrices
  // (cross products and the aliasing sweep, the information at two points with its factor,
  // the inverse, the covariance kept with the estimates and the packed sums of a pass:
  // measured peaks in bench/design_memory.md). zlevrgi refuses the model past MEMLIMIT= before
  // it makes names or rows.
  lev::LevMemoryPlan plan{};
  plan.rows = in_.groups->EndRow() - in_.groups->FirstRow();
  plan.rowCopies = ctx->rocStmtHead != nullptr ? 3 : 2;
  plan.rowBytes = 64;
  plan.squareCopies = rq_.cox ? 10 : 12;
  lc->memoryPlan = &plan;
  const std::int64_t errorsBefore = s_.log().ErrorCount();
  const int rgi = lev::zlevrgi(lc);
  lc->memoryPlan = nullptr;
  if (rgi != lev::kRgiReady) {
    std::string why = SetUpFailure(*m, rgi, s_.log().ErrorCount() > errorsBefore);
    // The logged error does not say which BY group it concerns.
    if (why.empty() && !in_.by.vars.empty()) why = "the model is not fitted for this group.";
    return Fail(ctx, why);
  }
  for (int c = 0; c < m->nClass; ++c) {
    const lev::LevClassVar& cv = m->classVars[c];
    if (cv.var != nullptr && cv.nLevels < 2) {
      return Fail(ctx, "the CLASS variable " + VarName(cv.var) + " has a single level (" +
                           (cv.nLevels == 1 ? Trim(std::string(cv.levelText[0], static_cast<std::size_t>(cv.fmtLen))) : std::string()) +
                           ") in the observations used: it cannot be an effect of the model.");
    }
  }
  *model = m;
  *context = lc;
  return kGroupRun;
}

// The fit of the group's rows: Cox with the step's ties, or AFT with its distribution; the
// result keeps the estimates and packed covariance of the design columns (an AFT fit's scale
// and shape apart).
FitStep::GroupFit FitStep::FitGroup(const GroupData& g, lev::LevModel* m) const {
  const int p = m->nParm;
  GroupFit f;
  f.result.stored.model = m;
  fit::FitOptions fo = rq_.fitOptions;
  GroupResult& r = f.result;
  if (rq_.cox) {
    fit::CoxData d{g.time, g.event, g.freq, g.x, g.strata, p, g.entry, g.weight, g.cluster, rq_.robust};
    f.cox = fit::FitCox(d, rq_.ties, fo);
    r.status = f.cox->status;
    r.stored.estimates = f.cox->estimate;
    r.stored.covariance = f.cox->covPacked;
  } else {
    fit::AftData d{g.time, g.event, g.freq, g.x, p, g.weight, g.strata, g.cluster, rq_.robust};
    f.aft = fit::FitAft(d, rq_.dist, fo);
    const fit::AftFit& aft = *f.aft;
    r.status = aft.status;
    r.logTime = aft.logTime;
    r.scale = aft.scale;
    r.stored.hasScale = true;
    r.stored.scale = aft.scale;
    r.stored.hasShape = aft.shapeIndex >= 0;
    r.stored.shape = aft.shape;
    if (aft.estimate.size() >= static_cast<std::size_t>(p) && aft.covPacked.size() >= static_cast<std::size_t>(p) * static_cast<std::size_t>(p + 1) / 2) {
      r.stored.estimates.assign(aft.estimate.begin(), aft.estimate.begin() + p);
      // The design block of the packed covariance: the first p rows.
      r.stored.covariance.assign(aft.covPacked.begin(), aft.covPacked.begin() + static_cast<std::ptrdiff_t>(p) * (p + 1) / 2);
    }
  }
  return f;
}

// The error of a fit that ran but did not converge; under separation it names the parameters
// (the scale included) that grew without bound, five at most.
std::string NotConvergedText(const lev::LevModel& m, int status, const std::vector<std::uint8_t>* unbounded) {
  std::string along;
  if (status == fit::kFitSeparation && unbounded != nullptr) {
    int named = 0, more = 0;
    for (std::size_t c = 0; c < unbounded->size(); ++c) {
      if ((*unbounded)[c] == 0) continue;
      if (named == 5) {
        ++more;
        continue;
      }
      const std::string name = static_cast<int>(c) < m.nParm ? std::string(m.parmName[c]) : std::string("the scale");
      along += (along.empty() ? "" : ", ") + name;
      ++named;
    }
    if (more > 0) along += " and " + std::to_string(more) + " more";
    if (!along.empty()) along = " along " + along;
  }
  return std::string("the fit did not converge: ") + fit::FitStatusText(status) + along +
         "; the estimates of the last iteration are shown and are not reliable, no model is evaluated or stored.";
}

// The error of a converged fit whose full-rank design has aliased columns (empty when none):
// a level with no observation used, or columns that are linear combinations of earlier ones.
// Aliased columns are expected under a less-than-full-rank (GLM) coding; under a full-rank
// coding they mean that the design itself is collinear. Levels are collected from the
// observations with complete explanatory values, so a level seen only where the response or
// the frequency is missing leaves an empty column.
std::string AliasingFailure(const lev::LevModel& m, const GroupData& g, const std::vector<std::uint8_t>& al) {
  const int p = m.nParm;
  std::string aliased, empty;
  // Constructed effects (a spline basis whose columns add up to a constant, say) may alias
  // columns by design: those are reported with DF 0, not refused.
  std::vector<std::uint8_t> constructed(static_cast<std::size_t>(p), 0);
  for (int e = 0; e < m.nEffect; ++e) {
    const lev::LevEffect& ef = m.effects[e];
    if (ef.nEftIn == 0) continue;
    for (int c = ef.firstCol; c < ef.firstCol + ef.nCols && c < p; ++c) constructed[static_cast<std::size_t>(c)] = 1;
  }
  for (int c = 0; c < p; ++c) {
    if (al[static_cast<std::size_t>(c)] == 0 || constructed[static_cast<std::size_t>(c)] != 0) continue;
    bool any = false;
    for (std::size_t i = static_cast<std::size_t>(c); i < g.x.size() && !any; i += static_cast<std::size_t>(p)) any = g.x[i] != 0;
    std::string& list = any ? aliased : empty;
    list += std::string(list.empty() ? "" : ", ") + m.parmName[c];
  }
  if ((aliased.empty() && empty.empty()) || (m.flags & lev::kFullRank) == 0) return {};
  if (!empty.empty()) {
    return "the parameter(s) " + empty + " have no observation used: their level occurs only in "
           "observations with a missing or invalid response or frequency.";
  }
  return "the design is collinear: the parameter(s) " + aliased +
         " are linear combinations of earlier ones (estimate set to 0); remove the redundant effects.";
}

int FitStep::BeforeGroup(ProcContext* ctx) {
  host::Pool* pool = nullptr;
  if (host::Ops().poolCreate(&pool, 1 << 16, 0) != 0 || pool == nullptr) return Fail(ctx, "out of memory.");
  pools_.push_back(pool);
  lev::LevModel* m = nullptr;
  lev::LevContext* lc = nullptr;
  if (const int rc = SetUpModel(ctx, pool, &m, &lc); rc != kGroupRun) return rc;
  if (given_ != nullptr) {
    // A fit made elsewhere: its counts and its fit over this group's levels; the events of
    // the censoring summary as one row weighing them all.
    if (givenAt_ >= given_->size()) return Fail(ctx, "no fit was given for this group.");
    const GivenCoxFit& gf = (*given_)[givenAt_++];
    if (gf.fit.estimate.size() != static_cast<std::size_t>(m->nParm)) {
      return Fail(ctx, "the given fit has " + std::to_string(gf.fit.estimate.size()) + " estimates, the model " +
                           std::to_string(m->nParm) + " parameters.");
    }
    GroupData g;
    g.read = gf.read;
    g.used = gf.used;
    g.freqRead = gf.freqRead;
    g.freqUsed = gf.freqUsed;
    g.event = {1.0};
    g.freq = {gf.fit.events};
    Tables(g, *m, &gf.fit, nullptr);
    return kGroupSkip;
  }
  GroupData g;
  std::string error;
  if (!ReadRows(lc, &g, &error)) return Fail(ctx, error);
  if (g.noWeight > 0) {
    const std::string count = std::to_string(g.noWeight), weight = rq_.weightVar->text, data = in_.table->Name();
    s_.runtime().Message(1054, fit_text::kMsgWeightLeftOut, {std::string_view(count), std::string_view(weight), std::string_view(data),
                                                   std::string_view(GroupText())});
  }
  if (g.nonPositive > 0) {
    s_.Warning("PROC " + std::string(rq_.procName) + ": " + std::to_string(g.nonPositive) +
               " observation(s) with a survival time of 0 are left out: DIST=" + fit::AftDistributionOf(rq_.dist).name +
               " models the log of the time." + GroupText());
  }
  if (!rq_.cox && !g.strataNames.empty()) {
    const std::string why = AftStrataFailure(g);
    if (!why.empty()) {
      Tables(g, *m, nullptr, nullptr);
      return Fail(ctx, why);
    }
  }
  GroupFit f = FitGroup(g, m);
  const fit::CoxFit* cox = f.cox ? &*f.cox : nullptr;
  const fit::AftFit* aft = f.aft ? &*f.aft : nullptr;
  const int status = f.result.status;
  if (status == fit::kFitNoData || status == fit::kFitBadInput) {
    return Fail(ctx, "no observation of " + in_.table->Name() + " is usable: each has a missing or invalid value of a model, response or FREQ variable.");
  }
  if (status == fit::kFitNoEvents) {
    Tables(g, *m, nullptr, nullptr);
    return Fail(ctx, "the " + std::to_string(g.used) + " observations used have no event: the model cannot be estimated.");
  }
  // Refusals before any iteration: nothing was estimated, so no estimate table is shown.
  if (status == fit::kFitHugeValues || status == fit::kFitWorkBound || status == fit::kFitTooManyParameters) {
    Tables(g, *m, nullptr, nullptr);
    return Fail(ctx, RefusalText(*m, g, cox, aft));
  }
  Tables(g, *m, cox, aft);
  if (status != fit::kFitConverged) {
    groups_.push_back(std::move(f.result));
    return Fail(ctx, NotConvergedText(*m, status, cox ? &cox->unbounded : aft ? &aft->unbounded : nullptr));
  }
  const std::string aliasing = AliasingFailure(*m, g, cox ? cox->aliased : aft->aliased);
  if (!aliasing.empty()) {
    groups_.push_back(std::move(f.result));
    return Fail(ctx, aliasing);
  }
  if (cox != nullptr) {
    const std::string why = Diagnostics(g, *m, *cox);
    if (!why.empty()) {
      groups_.push_back(std::move(f.result));
      return Fail(ctx, why);
    }
  }
  return MakeCurrentModel(ctx, lc, g, std::move(f.result));
}

// The fitted model becomes the procedure's current model for this group: its levelization
// context, estimates and covariance (kept with the group's result for STORE=), the BY values
// the store keeps, the OUTPUT rows, the ROC sub-models, and the ties or distribution.
int FitStep::MakeCurrentModel(ProcContext* ctx, lev::LevContext* lc, const GroupData& g, GroupResult r) {
  ModelComponents* mc = ctx->components;
  mc->model = lc;
  mc->noCurrentModel = 0;
  groups_.push_back(std::move(r));
  GroupResult& gr = groups_.back();
  if (!in_.by.vars.empty()) {
    for (int k = 0; k < in_.groups->ByCount(); ++k) {
      const int vi = in_.groups->VarIndices()[static_cast<std::size_t>(k)];
      if (in_.view->Var(vi).type == runtime::kNumeric) {
        gr.stored.byNumbers.push_back(in_.groups->NumValue(k));
        gr.stored.byTexts.emplace_back();
      } else {
        gr.stored.byNumbers.push_back(0);
        gr.stored.byTexts.emplace_back(in_.groups->TextValue(k));
      }
    }
    gr.stored.byLine = in_.groups->ByLine();
  }
  mc->estimates = gr.stored.estimates.data();
  mc->covariance = gr.stored.covariance.data();
  if (!rq_.output.outName.empty()) ScoreRows(lc, gr.stored.estimates);
  // The baseline hazard predicts survival from the model, here (BRIER) and from its store.
  // A stratified fit keeps one per stratum (its values as the fit keyed them).
  if (rq_.cox && g.strata.empty()) {
    gr.stored.baseline = fit::CoxBaselineHazard(fit::CoxData{g.time, g.event, g.freq, g.x, {}, lc->model->nParm}, gr.stored.estimates, rq_.ties);
  } else if (rq_.cox) {
    gr.stored.strataBaseline = fit::CoxStrataBaselineHazards(fit::CoxData{g.time, g.event, g.freq, g.x, g.strata, lc->model->nParm}, gr.stored.estimates, rq_.ties);
    for (const std::string& key : g.strataKeys) {
      std::vector<std::string>& values = gr.stored.strataKeys.emplace_back();
      for (std::size_t at = 0;;) {
        const std::size_t end = key.find('\x1f', at);
        values.push_back(key.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
  }
  if (pred_) {
    pred_->BeginGroup(g.time, g.event, g.freq);
    std::vector<double> eta = LinearPredictor(g.x, lc->model->nParm, gr.stored.estimates, g.time.size());
    if (rq_.cox && !g.strata.empty()) pred_->AddStratifiedCox("Model", std::move(eta), gr.stored.strataBaseline, g.strata, rq_.ties);
    else if (rq_.cox) pred_->AddCox("Model", std::move(eta), gr.stored.baseline, rq_.ties);
    else pred_->AddAft("Model", std::move(eta), rq_.dist, gr.scale, gr.stored.hasShape ? gr.stored.shape : 0.0);
  }
  if (ctx->rocStmtHead != nullptr) FitSubModels(ctx, *lc->model, g);
  if (pred_) {
    std::vector<Cell> by;
    for (int k = 0; k < in_.groups->ByCount(); ++k) {
      const int vi = in_.groups->VarIndices()[static_cast<std::size_t>(k)];
      if (in_.view->Var(vi).type == runtime::kNumeric) by.emplace_back(in_.groups->NumValue(k));
      else by.emplace_back(std::string(in_.groups->TextValue(k)));
    }
    pred_->EndGroup(by, GroupText());
  }
  if (rq_.cox) {
    mc->hazOption = static_cast<std::int32_t>(rq_.ties);
  } else {
    mc->distribution = fit::StoredCode(rq_.dist);
    mc->distScale = gr.scale;
    mc->distShape = gr.stored.hasShape ? gr.stored.shape : 0.0;
    mc->logTime = gr.logTime ? 1 : 0;
  }
  return kGroupRun;
}

// ROC statements naming effects: each sub-model is fitted on the rows the model used (same
// frequencies, same BY group, same ties) from the columns of its effects, and its mask,
// estimates and covariance are handed to the procedure. A sub-model that does not converge is
// reported and marked failed; the procedure then leaves it out.
void FitStep::FitSubModels(ProcContext* ctx, lev::LevModel& m, const GroupData& g) {
  // Nothing of an earlier group's fits is left for this group's run.
  for (RocStatement* st = ctx->rocStmtHead; st != nullptr; st = st->next) {
    st->failed = 1;
    st->parmMask = nullptr;
    st->estimates = nullptr;
    st->covariance = nullptr;
  }
  if (CallReadRoc(ctx, &m) != 0) return;
  const int p = m.nParm;
  const auto up = static_cast<std::size_t>(p);
  for (RocStatement* st = ctx->rocStmtHead; st != nullptr; st = st->next) {
    st->failed = 0;
    if (st->notFound != 0) continue;
    const std::string label(st->label, static_cast<std::size_t>(st->labelLen));
    SubFit& sf = subFits_.emplace_back();
    sf.mask.assign(up, '0');
    // The model effects of the sub-model, one per sub-model position (an intercept is -1).
    std::vector<int> kept;
    for (int pos = 0; st->subModel != nullptr && pos < st->subModel->nEffect; ++pos) {
      if (st->effects[pos] >= 0) kept.push_back(st->effects[pos]);
    }
    // An AFT sub-model keeps the model's intercept: it is never named, and without it the
    // location of the times would be forced through 0.
    for (int e = 0; e < m.nEffect && !rq_.cox; ++e) {
      std::string name(m.effects[e].name, static_cast<std::size_t>(m.effects[e].nameLen));
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (name == "INTERCEPT") kept.push_back(e);
    }
    for (int k : kept) {
      const lev::LevEffect& e = m.effects[k];
      for (int c = e.firstCol; c < e.firstCol + e.nCols && c < p; ++c) sf.mask[static_cast<std::size_t>(c)] = '1';
    }
    std::vector<int> cols;
    for (int c = 0; c < p; ++c) {
      if (sf.mask[static_cast<std::size_t>(c)] == '1') cols.push_back(c);
    }
    const int q = static_cast<int>(cols.size());
    const std::size_t n = g.time.size();
    std::vector<double> x(n * cols.size());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < cols.size(); ++k) x[i * cols.size() + k] = g.x[i * up + static_cast<std::size_t>(cols[k])];
    }
    std::optional<fit::CoxFit> cox;
    std::optional<fit::AftFit> aft;
    if (rq_.cox) {
      cox = fit::FitCox(fit::CoxData{g.time, g.event, g.freq, x, {}, q}, rq_.ties, rq_.fitOptions);
    } else {
      aft = fit::FitAft(fit::AftData{g.time, g.event, g.freq, x, q}, rq_.dist, rq_.fitOptions);
    }
    const int status = cox ? cox->status : aft->status;
    const std::vector<double>& estimate = cox ? cox->estimate : aft->estimate;
    const std::vector<double>& covFull = cox ? cox->cov : aft->cov;
    const std::vector<double>& covPacked = cox ? cox->covPacked : aft->covPacked;
    const std::vector<std::uint8_t>& aliased = cox ? cox->aliased : aft->aliased;
    const auto stride = static_cast<std::size_t>(cox ? q : aft->nParm);
    if (q == 0 || status != fit::kFitConverged) {
      s_.Warning("PROC " + std::string(rq_.procName) + ": the sub-model of the ROC statement " + label +
                 (q == 0 ? std::string(" has no parameters") : std::string(" did not converge: ") + fit::FitStatusText(status)) +
                 "; it is not evaluated." + GroupText());
      st->failed = 1;
      continue;
    }
    // The design block: the first q estimates and the first q rows of the packed covariance
    // (an AFT fit adds the log scale and shape after them).
    const auto uq = static_cast<std::size_t>(q);
    sf.estimate.assign(estimate.begin(), estimate.begin() + static_cast<std::ptrdiff_t>(uq));
    sf.covPacked.assign(covPacked.begin(), covPacked.begin() + static_cast<std::ptrdiff_t>(uq * (uq + 1) / 2));
    st->parmMask = sf.mask.c_str();
    st->maskLength = p;
    st->estimates = sf.estimate.data();
    st->covariance = sf.covPacked.data();
    st->distScale = aft ? aft->scale : 1.0;
    if (pred_) {
      std::vector<double> eta = LinearPredictor(x, q, sf.estimate, g.time.size());
      if (cox) pred_->AddCox(label, std::move(eta), fit::CoxBaselineHazard(fit::CoxData{g.time, g.event, g.freq, x, {}, q}, sf.estimate, rq_.ties), rq_.ties);
      if (aft) pred_->AddAft(label, std::move(eta), rq_.dist, aft->scale, aft->shapeIndex >= 0 ? aft->shape : 0.0);
    }
    using namespace fit_text;
    ProcTable t("SubModelEstimates", CatalogText(kTitleSubModelEstimates, {label}));
    t.Text("Source").Text("Parameter").Int("DF").Num("Estimate", kLabelEstimate, "12.6")
        .Num("StdErr", kLabelStdErr, "10.6").Num("ChiSq", kLabelChiSq, "10.4")
        .Num("ProbChiSq", kLabelProbChiSq, "PVALUE6.4");
    if (cox) t.Num("HazardRatio", kLabelHazardRatio, "10.3");
    for (int k = 0; k < q; ++k) {
      const auto u = static_cast<std::size_t>(k);
      std::vector<Cell> row = {label, std::string(m.parmName[cols[u]])};
      if (aliased[u] != 0) {
        row.insert(row.end(), {0.0, 0.0});
      } else {
        const double b = estimate[u], se = std::sqrt(covFull[u * stride + u]);
        const double chi = (b / se) * (b / se);
        row.insert(row.end(), {1.0, b, se, chi, zpgx2(1, chi), std::exp(b)});
      }
      t.Row(row);
    }
    if (aft && aft->scaleIndex >= 0) t.Row({label, CatalogText(kRowScale), 1.0, aft->scale, aft->scale * aft->logScaleSE});
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", cox ? cox->m2LogL() : aft->m2LogL());
    t.Note(CatalogText(kNoteSubModelLogL, {std::string_view(buf), static_cast<long long>(g.used)}));
    t.Commit(Part1(), print_);
  }
}

// The step's tables for one group: what was read and used, then, for a fit that ran, its
// convergence, fit statistics, tests and estimates.
void FitStep::Tables(const GroupData& g, const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft) {
  strataNames_ = g.strataNames;
  DataTables(g, m);
  if (cox == nullptr && aft == nullptr) return;
  FitTables(g, m, cox, aft);
  EstimateTables(m, cox, aft);
}

// Model information, the number of observations, events and censored values, class levels.
void FitStep::DataTables(const GroupData& g, const lev::LevModel& m) {
  using namespace fit_text;
  {
    ProcTable t("ModelInfo", kTitleModelInfo);
    t.Text("Description").Text("Value");
    t.Row({CatalogText(kRowDataSet), in_.table->Name()});
    t.Row({CatalogText(kRowDependent), model_.timeVar.text});
    if (model_.hasCensor) {
      t.Row({CatalogText(kRowCensoring), model_.censorVar.text});
      std::string vals;
      for (double v : model_.censorValues) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.12g", v);
        vals += (vals.empty() ? "" : " ") + std::string(buf);
      }
      t.Row({CatalogText(kRowCensoringValues), vals});
    }
    if (in_.freqVar > 0) t.Row({CatalogText(kRowFrequency), in_.view->Var(in_.freqVar - 1).name});
    if (model_.hasEntry) t.Row({CatalogText(kRowEntry), model_.entryVar.text});
    if (rq_.strata != nullptr) {
      std::string names;
      for (const runtime::NameRef& v : rq_.strata->vars) names += (names.empty() ? "" : " ") + v.text;
      t.Row({CatalogText(kRowStrata), names});
    }
    if (rq_.weightVar != nullptr) t.Row({CatalogText(kRowWeight), rq_.weightVar->text});
    if (rq_.idVar != nullptr) t.Row({CatalogText(kRowId), rq_.idVar->text});
    if (rq_.cox) {
      t.Row({CatalogText(kRowTies), std::string(TiesName(rq_.ties))});
    } else {
      t.Row({CatalogText(kRowDistribution), std::string(fit::AftDistributionOf(rq_.dist).name)});
      t.Row({CatalogText(kRowResponseScale), CatalogText(fit::AftLogTime(rq_.dist) ? kRowLogTime : kRowTime)});
    }
    t.Commit(Part1(), print_);
  }
  {
    ProcTable t("NObs", kTitleNObs);
    t.Text("Label").Int("N", kLabelNumber);
    if (in_.freqVar > 0) t.Num("SumFreq", kLabelSumFreq, "BEST12.");
    if (rq_.weightVar != nullptr) t.Num("SumWeights", kLabelSumWeights, "BEST12.");
    std::vector<Cell> read = {CatalogText(kRowObsRead), static_cast<double>(g.read)};
    std::vector<Cell> used = {CatalogText(kRowObsUsed), static_cast<double>(g.used)};
    if (in_.freqVar > 0 || rq_.weightVar == nullptr) {
      read.emplace_back(g.freqRead);
      used.emplace_back(g.freqUsed);
    }
    if (rq_.weightVar != nullptr) {
      read.emplace_back(std::nan(""));
      used.emplace_back(g.weightUsed);
    }
    t.Row(read);
    t.Row(used);
    if (g.nonPositive > 0) t.Note(CatalogText(kNoteZeroTimes, {static_cast<long long>(g.nonPositive)}));
    t.Commit(Part1(), print_);
  }
  double events = 0;
  for (std::size_t k = 0; k < g.event.size(); ++k) events += g.event[k] * g.freq[k];
  {
    ProcTable t("CensoredSummary", kTitleCensoredSummary);
    t.Num("Total").Num("Event").Num("Censored").Num("PctCensored", kLabelPctCensored, "8.2");
    const double total = g.freqUsed;
    t.Row({total, events, total - events, total > 0 ? 100 * (total - events) / total : std::nan("")});
    t.Commit(Part1(), print_);
  }
  if (!g.strataNames.empty()) StrataTable(g);
  if (m.nClass > 0) {
    ProcTable t("ClassLevelInfo", kTitleClassLevelInfo);
    t.Text("Class").Int("Levels").Text("Values");
    for (int c = 0; c < m.nClass; ++c) {
      const lev::LevClassVar& cv = m.classVars[c];
      if (cv.var == nullptr) continue;
      std::string vals;
      for (int l = 0; l < cv.nLevels; ++l)
        vals += (l > 0 ? " " : "") + Trim(std::string(cv.levelText[l], static_cast<std::size_t>(cv.fmtLen)));
      t.Row({VarName(cv.var), static_cast<double>(cv.nLevels), vals});
    }
    t.Commit(Part1(), print_);
  }
}

// Events and censored values per stratum (frequency-weighted, like the summary of all strata);
// a stratum without an event contributes nothing to the partial likelihood (as in R's coxph)
// and gets a note.
void FitStep::StrataTable(const GroupData& g) {
  using namespace fit_text;
  const std::size_t ns = g.strataNames.size();
  std::vector<double> total(ns, 0.0), events(ns, 0.0);
  std::vector<long long> rows(ns, 0);
  for (std::size_t r = 0; r < g.strata.size(); ++r) {
    const auto k = static_cast<std::size_t>(g.strata[r]);
    total[k] += g.freq[r];
    events[k] += g.event[r] * g.freq[r];
    ++rows[k];
  }
  ProcTable t("StrataSummary", kTitleStrataSummary);
  t.Int("Stratum", kLabelStratum).Text("Values").Num("Total").Num("Event").Num("Censored")
      .Num("PctCensored", kLabelPctCensored, "8.2");
  for (std::size_t k = 0; k < ns; ++k) {
    t.Row({static_cast<double>(k + 1), g.strataNames[k], total[k], events[k], total[k] - events[k],
           100 * (total[k] - events[k]) / total[k]});
  }
  for (std::size_t k = 0; k < ns && rq_.cox; ++k)
    if (events[k] == 0) t.Note(CatalogText(kNoteStratumNoEvent, {std::string_view(g.strataNames[k]), rows[k]}));
  t.Commit(Part1(), print_);
}

// Convergence, fit statistics (Cox: without and with covariates; AFT: of log(time) and of
// time), the global tests of a Cox model, and the Type 3 Wald tests of the effects.
void FitStep::FitTables(const GroupData& g, const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft) {
  using namespace fit_text;
  const int status = cox ? cox->status : aft->status;
  {
    ProcTable t("ConvergenceStatus", kTitleConvergenceStatus);
    t.Text("Status").Int("Iterations").Num("RelGradient", kLabelRelGradient, "E10.");
    t.Row({status == fit::kFitConverged ? CatalogText(kRowConverged) : CatalogText(kRowNotConverged, {fit::FitStatusText(status)}),
           static_cast<double>(cox ? cox->iterations : aft->iterations), cox ? cox->relGradient : aft->relGradient});
    if (status != fit::kFitConverged) t.Note(CatalogText(kNoteLastIteration));
    t.Commit(Part1(), print_);
  }
  const int p = m.nParm;
  const std::vector<std::uint8_t>& aliased = cox ? cox->aliased : aft->aliased;
  int k = 0;  // estimated parameters
  for (int c = 0; c < p; ++c) k += aliased[static_cast<std::size_t>(c)] == 0 ? 1 : 0;
  {
    ProcTable t("FitStatistics", kTitleFitStatistics);
    if (cox != nullptr) {
      const double d = cox->events;
      t.Text("Criterion").Num("WithoutCovariates", kLabelWithoutCovariates, "12.3").Num("WithCovariates", kLabelWithCovariates, "12.3");
      t.Row({CatalogText(kRowM2LogLCox), cox->m2LogL0(), cox->m2LogL()});
      t.Row({CatalogText(kRowAic), cox->m2LogL0(), cox->m2LogL() + 2.0 * k});
      t.Row({CatalogText(kRowSbc), cox->m2LogL0(), cox->m2LogL() + k * std::log(d)});
      t.Note(CatalogText(kNoteSbcEvents, {static_cast<long long>(d)}));
    } else {
      const int extra = aft->nParm - p;  // scale and shape
      const double kk = k + extra;
      const double n = g.freqUsed;
      t.Text("Criterion").Num("Value", kLabelValue, "12.3");
      const bool lt = aft->logTime;
      t.Row({CatalogText(lt ? kRowM2LogLLogTime : kRowM2LogL), aft->m2LogL()});
      if (lt) t.Row({CatalogText(kRowM2LogLTime), aft->m2LogLTime()});
      t.Row({CatalogText(lt ? kRowAicLogTime : kRowAic), aft->m2LogL() + 2 * kk});
      t.Row({CatalogText(lt ? kRowSbcLogTime : kRowSbc), aft->m2LogL() + kk * std::log(n)});
      if (lt) {
        t.Row({CatalogText(kRowAicTime), aft->m2LogLTime() + 2 * kk});
        t.Row({CatalogText(kRowSbcTime), aft->m2LogLTime() + kk * std::log(n)});
        t.Note(CatalogText(kNoteTimeLikelihood));
      }
    }
    t.Commit(Part1(), print_);
  }
  if (cox != nullptr) {
    ProcTable t("GlobalTests", kTitleGlobalTests);
    t.Text("Test").Num("ChiSq", kLabelChiSq, "10.4").Int("DF").Num("ProbChiSq", kLabelProbChiSq, "PVALUE6.4");
    const double df = cox->df;
    t.Row({CatalogText(kRowLikelihoodRatio), cox->lrChiSq, df, zpgx2(df, cox->lrChiSq)});
    t.Row({CatalogText(kRowScore), cox->scoreChiSq, df, zpgx2(df, cox->scoreChiSq)});
    t.Row({CatalogText(kRowWald), cox->waldChiSq, df, zpgx2(df, cox->waldChiSq)});
    t.Commit(Part1(), print_);
  }
  const std::vector<double>& est = cox ? cox->estimate : aft->estimate;
  const std::vector<double>& cov = cox ? cox->cov : aft->cov;
  {
    ProcTable t("Type3", kTitleType3);
    t.Text("Effect").Int("DF").Num("WaldChiSq", kLabelWaldChiSq, "10.4").Num("ProbChiSq", kLabelProbChiSq, "PVALUE6.4");
    for (int e = 0; e < m.nEffect; ++e) {
      const lev::LevEffect& ef = m.effects[e];
      if (ef.nContIn == 0 && ef.nClassIn == 0 && ef.nEftIn == 0) continue;  // intercept
      std::vector<int> cols;
      for (int c = 0; c < ef.nCols; ++c) cols.push_back(ef.firstCol + c);
      const fit::WaldTest w = fit::WaldChiSquare(est, cov, cols, aliased);
      t.Row({std::string(ef.name, static_cast<std::size_t>(ef.nameLen)), static_cast<double>(w.df), w.chiSq,
             w.df > 0 ? zpgx2(w.df, w.chiSq) : std::nan("")});
    }
    t.Commit(Part1(), print_);
  }
}

// The estimates with their Wald limits (AFT: with the scale, the Weibull shape and the gamma
// shape), the covariance matrix on request (COVB), and the group's OUTEST= rows.
void FitStep::EstimateTables(const lev::LevModel& m, const fit::CoxFit* cox, const fit::AftFit* aft) {
  using namespace fit_text;
  const int status = cox ? cox->status : aft->status;
  const int p = m.nParm;
  const std::vector<std::uint8_t>& aliased = cox ? cox->aliased : aft->aliased;
  const std::vector<double>& est = cox ? cox->estimate : aft->estimate;
  const std::vector<double>& cov = cox ? cox->cov : aft->cov;
  const int np = cox ? p : aft->nParm;
  const double z = zprobit(1 - rq_.alpha / 2);
  const long long pct = std::lround(100 * (1 - rq_.alpha));
  std::vector<double> se(static_cast<std::size_t>(np));
  for (int c = 0; c < np; ++c) se[static_cast<std::size_t>(c)] = std::sqrt(cov[static_cast<std::size_t>(c) * static_cast<std::size_t>(np + 1)]);
  // ROBUST: the sandwich standard errors beside the model-based ones; the limits and the
  // chi-squares use them (as R's summary of a coxph fit with cluster() does).
  const std::vector<double>& robustCov = cox ? cox->robustCov : aft->robustCov;
  const bool robust = !robustCov.empty();
  std::vector<double> rse(robust ? static_cast<std::size_t>(p) : 0);
  for (std::size_t c = 0; c < rse.size(); ++c) rse[c] = std::sqrt(robustCov[c * static_cast<std::size_t>(np + 1)]);
  {
    ProcTable t("ParameterEstimates", kTitleParameterEstimates);
    t.Text("Parameter").Text("Label").Int("DF").Num("Estimate", kLabelEstimate, "12.6")
        .Num("StdErr", kLabelStdErr, "10.6");
    if (robust) t.Num("RobustStdErr", kLabelRobustStdErr, "10.6");
    t.NumLabelled("LowerCL", CatalogText(kLabelLowerCL, {pct}), "10.6")
        .NumLabelled("UpperCL", CatalogText(kLabelUpperCL, {pct}), "10.6").Num("ChiSq", kLabelChiSq, "10.4")
        .Num("ProbChiSq", kLabelProbChiSq, "PVALUE6.4");
    if (cox != nullptr) {
      // The hazard ratio's limits are exp of the estimate's Wald limits.
      t.Num("HazardRatio", kLabelHazardRatio, "10.3")
          .NumLabelled("HRLowerCL", CatalogText(kLabelHRLowerCL, {pct}), "10.3")
          .NumLabelled("HRUpperCL", CatalogText(kLabelHRUpperCL, {pct}), "10.3");
    }
    for (int c = 0; c < p; ++c) {
      const auto u = static_cast<std::size_t>(c);
      std::vector<Cell> row = {std::string(m.parmName[c]), std::string(m.parmLabel != nullptr ? m.parmLabel[c] : "")};
      if (aliased[u] != 0) {
        row.insert(row.end(), {0.0, 0.0});
      } else {
        const double b = est[u], s = robust ? rse[u] : se[u], chi = (b / s) * (b / s);
        row.insert(row.end(), {1.0, b, se[u]});
        if (robust) row.emplace_back(rse[u]);
        row.insert(row.end(), {b - z * s, b + z * s, chi, zpgx2(1, chi)});
        if (cox != nullptr) row.insert(row.end(), {std::exp(b), std::exp(b - z * s), std::exp(b + z * s)});
      }
      t.Row(row);
    }
    if (aft != nullptr) AftParameterRows(*aft, rq_.dist, z, strataNames_, &t);
    if (robust) {
      t.Note(rq_.idVar != nullptr ? CatalogText(kNoteRobustById, {std::string_view(rq_.idVar->text)})
                                  : CatalogText(kNoteRobustByRow));
      t.Note(CatalogText(cox != nullptr ? kNoteRobustTests : kNoteRobustType3));
    }
    if (status != fit::kFitConverged) t.Note(CatalogText(kNoteEstimatesUnreliable));
    t.Commit(Part1(), print_);
  }
  if (rq_.covb) {
    // The inverse information over the design columns (the covariance the store keeps and
    // the Wald tests use): column Colj is the parameter of row j; aliased columns are 0.
    ProcTable t("CovB", kTitleCovB);
    t.Text("Parameter");
    for (int c = 0; c < p; ++c) t.NumLabelled("Col" + std::to_string(c + 1), std::string(m.parmName[c]), "BEST12.");
    const auto npu = static_cast<std::size_t>(np);
    for (int r = 0; r < p; ++r) {
      std::vector<Cell> row = {std::string(m.parmName[r])};
      for (int c = 0; c < p; ++c) row.emplace_back(cov[static_cast<std::size_t>(r) * npu + static_cast<std::size_t>(c)]);
      t.Row(row);
    }
    if (status != fit::kFitConverged) t.Note(CatalogText(kNoteCovBUnreliable));
    t.Commit(Part1(), print_);
  }
  if (!rq_.outest.empty()) OutestRows(m, est, se, cox, aft);
}

// OUTEST= rows: one per parameter (aliased ones with DF 0 and estimate 0), then the scale and
// shape of an AFT model, each with the BY values of its group and the fit's -2 log likelihood.
// Under ROBUST a Cox row also has the robust standard error beside the model-based one.
void FitStep::OutestRows(const lev::LevModel& m, const std::vector<double>& est, const std::vector<double>& se,
                         const fit::CoxFit* cox, const fit::AftFit* aft) {
  std::vector<Cell> by;
  for (int k = 0; k < in_.groups->ByCount(); ++k) {
    const int vi = in_.groups->VarIndices()[static_cast<std::size_t>(k)];
    if (in_.view->Var(vi).type == runtime::kNumeric) by.emplace_back(in_.groups->NumValue(k));
    else by.emplace_back(std::string(in_.groups->TextValue(k)));
  }
  const int status = cox ? cox->status : aft->status;
  const double m2 = cox ? cox->m2LogL() : aft->m2LogL();
  const std::vector<std::uint8_t>& aliased = cox ? cox->aliased : aft->aliased;
  const bool robust = OutestRobust();
  const auto add = [&](const std::string& name, double df, double b, double s, double rs) {
    std::vector<Cell> row = by;
    row.insert(row.end(), {name, df, b, s});
    if (robust) row.emplace_back(rs);
    row.insert(row.end(), {static_cast<double>(status), m2});
    outest_.push_back(std::move(row));
  };
  const std::size_t np = static_cast<std::size_t>(m.nParm);
  for (int c = 0; c < m.nParm; ++c) {
    const auto u = static_cast<std::size_t>(c);
    const bool hasRobust = robust && cox->robustCov.size() == np * np && aliased[u] == 0;
    add(m.parmName[c], aliased[u] != 0 ? 0.0 : 1.0, est[u], aliased[u] != 0 ? std::nan("") : se[u],
        hasRobust ? std::sqrt(cox->robustCov[u * (np + 1)]) : std::nan(""));
  }
  if (aft != nullptr && aft->nScale > 1) {
    // A scale per stratum: _SCALE_1, _SCALE_2, ... in the order of the stratum numbers.
    for (std::size_t k = 0; k < aft->scales.size(); ++k)
      add("_SCALE_" + std::to_string(k + 1), 1.0, aft->scales[k], aft->scales[k] * aft->logScaleSEs[k], std::nan(""));
    if (aft->shapeIndex >= 0) add("_SHAPE_", 1.0, aft->shape, aft->shapeSE, std::nan(""));
  } else if (aft != nullptr) {
    add("_SCALE_", aft->scaleIndex >= 0 ? 1.0 : 0.0, aft->scale, aft->scale * aft->logScaleSE, std::nan(""));
    if (aft->shapeIndex >= 0) add("_SHAPE_", 1.0, aft->shape, aft->shapeSE, std::nan(""));
  }
}

// The diagnostics the step asks for on a converged Cox fit of the group: the PHTest table, and
// the residuals of the OUTPUT statement, kept by the rows' positions among the group's
// observations for ScoreRows. Returns the error of a diagnostic that cannot be computed.
std::string FitStep::Diagnostics(const GroupData& g, const lev::LevModel& m, const fit::CoxFit& cox) {
  residuals_ = {};
  residualRow_.clear();
  const bool residuals = !rq_.output.outName.empty() && rq_.output.AnyResidual();
  if (!rq_.zph && !residuals) return {};
  fit::CoxDiagnosticInput in;
  in.data = fit::CoxData{g.time, g.event, g.freq, g.x, g.strata, m.nParm, g.entry, g.weight};
  in.beta = cox.estimate;
  in.cov = cox.cov;
  in.aliased = cox.aliased;
  in.ties = rq_.ties;
  if (rq_.zph) {
    const fit::PhTestResult z = fit::CoxPhTest(in, rq_.zphTransform);
    if (z.status == fit::kDiagNoParameters) return "ZPH: the model has no parameter whose proportional hazards could be tested.";
    if (z.status == fit::kDiagNonPositiveTime) {
      return "ZPH(TRANSFORM=LOG): an event time of " + model_.timeVar.text +
             " is 0 or negative, and its log is not defined; use TRANSFORM=KM, RANK or IDENTITY.";
    }
    if (z.status != fit::kDiagOk) return std::string("ZPH: the test of proportional hazards cannot be made: ") + fit::DiagStatusText(z.status) + ".";
    PhTestTable(m, z);
  }
  if (residuals) {
    residuals_ = fit::CoxResidualsAt(in);
    if (residuals_.status != fit::kDiagOk) {
      return std::string("OUTPUT: the residuals cannot be computed: ") + fit::DiagStatusText(residuals_.status) + ".";
    }
    residualRow_.assign(static_cast<std::size_t>(std::max<std::int64_t>(g.read, 0)), -1);
    for (std::size_t i = 0; i < g.row.size(); ++i) residualRow_[static_cast<std::size_t>(g.row[i])] = static_cast<std::int64_t>(i);
  }
  return {};
}

// PHTest: per parameter and GLOBAL, the chi-square, DF and p-value of the score test of
// proportional hazards (fit::CoxPhTest); aliased parameters have DF 0 and no test.
void FitStep::PhTestTable(const lev::LevModel& m, const fit::PhTestResult& z) {
  using namespace fit_text;
  ProcTable t("PHTest", kTitlePhTest);
  t.Text("Parameter").Num("ChiSq", kLabelChiSq, "10.4").Int("DF").Num("ProbChiSq", kLabelProbChiSq, "PVALUE6.4");
  int aliased = 0;
  for (int c = 0; c < m.nParm; ++c) {
    const auto u = static_cast<std::size_t>(c);
    if (z.df[u] == 0) {
      ++aliased;
      t.Row({std::string(m.parmName[c]), std::nan(""), 0.0, std::nan("")});
    } else {
      t.Row({std::string(m.parmName[c]), z.chiSq[u], static_cast<double>(z.df[u]), z.pValue[u]});
    }
  }
  t.Row({CatalogText(kRowGlobal), z.globalChiSq, static_cast<double>(z.globalDf), z.globalP});
  int transform = kRowTransformKm;
  if (rq_.zphTransform == fit::TimeTransform::kRank) transform = kRowTransformRank;
  if (rq_.zphTransform == fit::TimeTransform::kIdentity) transform = kRowTransformIdentity;
  if (rq_.zphTransform == fit::TimeTransform::kLog) transform = kRowTransformLog;
  t.Note(CatalogText(kNotePhTest, {CatalogText(transform)}));
  if (aliased > 0) t.Note(CatalogText(kNotePhTestAliased, {static_cast<long long>(aliased)}));
  t.Commit(Part1(), print_);
}

// OUTPUT: every observation of the group scored with the group's fitted model, in input order:
// x'beta over the design columns (aliased columns have estimate 0), uncentred; for an AFT
// model the linear predictor of the log time (of the time under NORMAL and LOGISTIC), with the
// estimates' own sign. Only the explanatory values matter: an observation with a missing time,
// censoring value or frequency is scored too; one with a missing explanatory value or a CLASS
// level the fit did not see gets a missing value.
void FitStep::ScoreRows(lev::LevContext* lc, const std::vector<double>& beta) {
  std::vector<Cell> by;
  for (int k = 0; k < in_.groups->ByCount(); ++k) {
    const int vi = in_.groups->VarIndices()[static_cast<std::size_t>(k)];
    if (in_.view->Var(vi).type == runtime::kNumeric) by.emplace_back(in_.groups->NumValue(k));
    else by.emplace_back(std::string(in_.groups->TextValue(k)));
  }
  const std::size_t p = beta.size();
  std::vector<std::size_t>& columns = residualColumns_.emplace_back();
  for (std::size_t j = 0; j < p; ++j) {
    const std::string name(lc->model->parmName[j]);
    const auto at = std::find(residualLabels_.begin(), residualLabels_.end(), name);
    columns.push_back(static_cast<std::size_t>(at - residualLabels_.begin()));
    if (at == residualLabels_.end()) residualLabels_.push_back(name);
  }
  std::vector<double> row(p);
  constexpr std::int32_t kUnscorable = lev::kObsExplMissing | lev::kObsUnknownLevel | lev::kObsContMissing |
                                       lev::kObsEffectFailed;
  std::int64_t k = 0;
  if (lc->GetInit(lc) < 0) return;
  while (lc->GetNext(lc) > 0) {
    double eta = std::nan("");
    const int st = lev::zlevrgd(lc, nullptr, nullptr, nullptr);
    if ((st & kUnscorable) == 0 && lev::zlevrgx(lc, nullptr, nullptr, row.data()) == 0) {
      eta = 0;
      for (std::size_t j = 0; j < p; ++j) eta += beta[j] * row[j];
    }
    std::vector<Cell> out = by;
    out.emplace_back(static_cast<double>(in_.groups->FirstRow() + k + 1));
    if (!rq_.output.xbetaName.empty()) out.emplace_back(eta);
    if (rq_.output.AnyResidual()) ResidualCells(k, p, &out);
    scored_.push_back(std::move(out));
    scoredGroup_.push_back(residualColumns_.size() - 1);
    ++k;
  }
}

// The residual cells of the group's observation at `position` (missing where the fit did not
// use it, Schoenfeld residuals where it is censored): RESMART=, RESDEV=, then p values each of
// RESSCH=, RESSCO= and WTRESSCH=, those asked in this order.
void FitStep::ResidualCells(std::int64_t position, std::size_t p, std::vector<Cell>* out) const {
  const auto pos = static_cast<std::size_t>(position);
  const std::int64_t at = pos < residualRow_.size() ? residualRow_[pos] : -1;
  const auto value = [&](const std::vector<double>& v, std::size_t j, std::size_t width) {
    const std::size_t idx = static_cast<std::size_t>(at) * width + j;
    return at < 0 || idx >= v.size() ? std::nan("") : v[idx];
  };
  const OutputRequest& o = rq_.output;
  if (!o.resMart.empty()) out->emplace_back(value(residuals_.martingale, 0, 1));
  if (!o.resDev.empty()) out->emplace_back(value(residuals_.deviance, 0, 1));
  const std::pair<const std::string*, const std::vector<double>*> blocks[] = {
      {&o.resSch, &residuals_.schoenfeld}, {&o.resSco, &residuals_.score}, {&o.wtResSch, &residuals_.scaledSchoenfeld}};
  for (const auto& [prefix, v] : blocks) {
    if (prefix->empty()) continue;
    for (std::size_t j = 0; j < p; ++j) out->emplace_back(value(*v, j, p));
  }
}

// STORE=: every group's model, estimates and packed covariance through the store writer, which
// replaces an existing store only when the new one is complete.
int FitStep::WriteStore(std::string* error) {
  store::ModelStoreSpec spec;
  spec.createdBy = std::string("PROC ") + rq_.procName;
  spec.createdDS = in_.table->Name();
  host::DataSet* ds = in_.hostData.get();
  const auto desc = [&](int number) {
    host::VarDesc d{};
    host::Ops().varInfo(ds, number, &d);
    return d;
  };
  spec.responses.push_back(desc(RequireVariable(in_, model_.timeVar, "MODEL")));
  if (model_.hasCensor) spec.responses.push_back(desc(RequireVariable(in_, model_.censorVar, "MODEL")));
  for (int k = 0; k < in_.groups->ByCount(); ++k) spec.byVars.push_back(desc(in_.groups->VarIndices()[static_cast<std::size_t>(k)] + 1));
  if (rq_.cox) {
    spec.distribution = fit::kStoredCoxCode;
    spec.ties = static_cast<int>(rq_.ties);
    if (rq_.strata != nullptr)
      for (const runtime::NameRef& v : rq_.strata->vars) spec.strataVars.push_back(in_.view->Var(RequireVariable(in_, v, "STRATA", true) - 1).name);
  } else {
    // The "Distribution" record holds the first group's scale; each BY group also keeps its own
    // (By.<g>/AftScale), which the reader takes when it loads the group.
    spec.distribution = fit::StoredCode(rq_.dist);
    spec.scale = groups_.front().scale;
    spec.logTime = groups_.front().logTime;
  }
  for (const GroupResult& g : groups_) spec.groups.push_back(g.stored);
  return store::WriteModelStore(rq_.store, spec, error);
}

// The OUTPUT data set: the BY variables, _OBS_ (the observation number in the input), the
// XBETA= variable and the residuals asked (a prefix gets one variable per parameter, numbered
// from 1 and labelled with the parameter's name; the parameters of every BY group in order of
// first appearance, a group's values under its parameters' names, missing under the names it
// lacks); written only when every group was fitted.
void FitStep::WriteOutput(int* rc) {
  if (failed_) {
    s_.Note("PROC " + std::string(rq_.procName) + ": OUTPUT OUT=" + rq_.output.outName + " was not written because a fit failed.");
    return;
  }
  const OutputRequest& o = rq_.output;
  std::vector<runtime::Variable> vars;
  const auto add = [&](const std::string& name, const std::string& label) {
    runtime::Variable v;
    v.name = name;
    v.label = label;
    vars.push_back(v);
  };
  add("_OBS_", "");
  for (const std::string* n : {&o.xbetaName, &o.resMart, &o.resDev})
    if (!n->empty()) add(*n, "");
  const std::size_t width = residualLabels_.size();
  std::size_t blocks = 0;
  for (const std::string* prefix : {&o.resSch, &o.resSco, &o.wtResSch}) {
    if (prefix->empty()) continue;
    ++blocks;
    for (std::size_t j = 0; j < width; ++j) add(*prefix + std::to_string(j + 1), residualLabels_[j]);
  }
  // A prefix's numbered names must not meet another name.
  const auto upper = [](std::string v) {
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v;
  };
  for (std::size_t i = 0; i < vars.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (upper(vars[i].name) != upper(vars[j].name)) continue;
      s_.Error("PROC " + std::string(rq_.procName) + ": OUTPUT OUT=" + o.outName + ": the variable " + vars[i].name +
               " would be written twice (a residual prefix numbers its variables from 1); choose other names.");
      *rc = std::max(*rc, runtime::kErrorLevel);
      return;
    }
  }
  if (blocks == 0) {
    WriteRows("OUTPUT OUT=", o.outName, std::move(vars), scored_, rc);
    return;
  }
  // Each block's values go to the variables of their parameters; the parameters a group lacks
  // stay missing.
  std::vector<std::vector<Cell>> rows;
  rows.reserve(scored_.size());
  for (std::size_t r = 0; r < scored_.size(); ++r) {
    const std::vector<std::size_t>& columns = residualColumns_[scoredGroup_[r]];
    const std::size_t p = columns.size();
    const std::size_t head = scored_[r].size() - blocks * p;
    std::vector<Cell> row(scored_[r].begin(), scored_[r].begin() + static_cast<std::ptrdiff_t>(head));
    row.resize(head + blocks * width, std::nan(""));
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::size_t j = 0; j < p; ++j) row[head + b * width + columns[j]] = scored_[r][head + b * p + j];
    rows.push_back(std::move(row));
  }
  WriteRows("OUTPUT OUT=", o.outName, std::move(vars), rows, rc);
}

// Writes `rows` as the data set `name` (WriteOutputRows); a failure is the step's error.
void FitStep::WriteRows(const char* what, const std::string& name, std::vector<runtime::Variable> vars,
                        const std::vector<std::vector<Cell>>& rows, int* rc) {
  WriteOutputRows(s_, in_, "PROC " + std::string(rq_.procName), what, name, vars, rows, rc);
}

int FitStep::Finish(int driveRc) {
  int rc = driveRc;
  if (failed_) rc = std::max(rc, runtime::kErrorLevel);
  if (!rq_.output.outName.empty()) WriteOutput(&rc);
  if (!rq_.outest.empty()) {
    if (failed_) {
      s_.Note("PROC " + std::string(rq_.procName) + ": OUTEST=" + rq_.outest + " was not written because a fit failed.");
    } else {
      const std::size_t byCount = static_cast<std::size_t>(in_.groups->ByCount());
      std::size_t width = 8;
      for (const auto& r : outest_) width = std::max(width, std::get<std::string>(r[byCount]).size());
      std::vector<runtime::Variable> vars;
      runtime::Variable pv;
      pv.name = "Parameter";
      pv.type = runtime::kCharacter;
      pv.length = static_cast<int>(width);
      vars.push_back(pv);
      std::vector<const char*> names = {"DF", "Estimate", "StdErr", "_STATUS_", "_M2LOGL_"};
      if (OutestRobust()) names.insert(names.begin() + 3, "RobustStdErr");
      for (const char* n : names) {
        runtime::Variable v;
        v.name = n;
        vars.push_back(v);
      }
      WriteRows("OUTEST=", rq_.outest, std::move(vars), outest_, &rc);
    }
  }
  if (pred_ && !rq_.brier->out.empty()) {
    if (failed_) {
      s_.Note("PROC " + std::string(rq_.procName) + ": BRIER OUT=" + rq_.brier->out + " was not written because a fit failed.");
    } else {
      WriteRows("BRIER OUT=", rq_.brier->out, pred_->OutVariables(), pred_->OutRows(), &rc);
    }
  }
  if (!rq_.store.empty()) {
    if (failed_ || groups_.empty()) {
      s_.Note("PROC " + std::string(rq_.procName) + ": the store " + rq_.store +
              " was not written because a fit failed; an existing store of that name is unchanged.");
    } else {
      std::string error;
      if (WriteStore(&error) != 0) {
        s_.Error("PROC " + std::string(rq_.procName) + ": " + error);
        rc = std::max(rc, runtime::kErrorLevel);
      } else {
        s_.Note("PROC " + std::string(rq_.procName) + ": the model was saved in the store " + rq_.store + ".");
      }
    }
  }
  return rc;
}

// What the options and statements of a step say before any data is read: the checks of the
// check pass, repeated when the step runs. Throws StepError.
struct FitPlan {
  FitRequest rq;
  std::unique_ptr<EvalOptions> options;
  std::string dataName;
  runtime::SourcePos dataPos;
  runtime::ProcStep step;
  const runtime::ModelStatement* model = nullptr;  // in `step`
};

// SHOW=FIT (the fit's tables only), SHOW=EVALUATION (the concordance and ROC tables only) or
// SHOW=ALL (both, the default).
bool ReadShowOption(const OptionItem& o, FitRequest* rq) {
  const std::string value = o.value ? o.value->upper : "";
  if (value != "FIT" && value != "EVALUATION" && value != "ALL") {
    throw StepError(o.value ? o.value->pos : o.pos,
                    "SHOW= must be FIT (the fit's tables only), EVALUATION (the evaluation's "
                    "tables only) or ALL, not '" + (o.value ? o.value->text : std::string()) + "'.");
  }
  rq->showFit = value != "EVALUATION";
  rq->showEvaluation = value != "FIT";
  return true;
}

// What a scale per stratum, case weights and the robust covariance allow in PROC AFTFIT.
// - STRATA needs a scale to estimate (not DIST=EXPONENTIAL); ROBUST needs each row's score in
//   every parameter, which the generalized gamma's shape does not have (not DIST=GAMMA).
// - The evaluation (concordance, time-dependent ROC, ROC sub-models, BRIER) of a stratified fit
//   is refused: the predicted survival S0((log t - x'b) / sigma_s) of two strata with
//   different scales cross, so -x'b orders the risk within a stratum only, and no one score
//   ranks the whole group. That of a weighted fit is refused as well: the estimators count
//   each observation by its FREQ and would evaluate other data than the fit weighted.
// - STORE= keeps one scale per group: refused for a stratified fit. A weighted fit's model
//   (coefficients, scale, model-based covariance) is stored like any other.
void CheckAftOptions(const FitPlan& plan, const runtime::ProcStep& step) {
  const FitRequest& rq = plan.rq;
  const fit::AftDistribution& dist = fit::AftDistributionOf(rq.dist);
  if (rq.strata != nullptr && dist.fixedScale > 0) {
    throw StepError(rq.strata->vars.front().pos,
                    std::string("STRATA gives each stratum its own scale, but DIST=") + dist.name + " fixes the scale at " +
                        NumText(dist.fixedScale) + "; use DIST=WEIBULL (or another distribution with a scale), or BY for "
                        "separate fits.");
  }
  if (rq.robust && dist.hasShape) {
    throw StepError(plan.model->timeVar.pos, std::string("ROBUST is not available with DIST=") + dist.name +
                                                 " (the score of its shape parameter per observation is not built); use "
                                                 "another distribution, or the model-based standard errors.");
  }
  if (rq.idVar != nullptr && !rq.robust) {
    throw StepError(rq.idVar->pos, "the ID statement names the clusters of the robust covariance: add the MODEL option ROBUST.");
  }
  std::string what;
  runtime::SourcePos pos = step.proc.pos;
  if (rq.strata != nullptr) {
    what = "a model with a scale per stratum (STRATA)";
    pos = rq.strata->vars.front().pos;
  } else if (rq.weightVar != nullptr) {
    what = "a model fitted with case weights (WEIGHT)";
    pos = rq.weightVar->pos;
  }
  if (what.empty()) return;
  const std::string why = rq.strata != nullptr
      ? "the survival curves of strata with different scales cross, so the linear predictor ranks the risk "
        "within a stratum only"
      : "the estimators count each observation by its FREQ, not by the case weights of the fit";
  bool rocStatement = false;
  for (const auto& st : step.statements) rocStatement = rocStatement || std::holds_alternative<runtime::RocStatement>(st.body);
  const RocInfo& info = plan.options->info;
  if (rocStatement || info.concType != kConcNone || info.method != kRocNone || info.rocFlags != 0 || plan.options->anyRocOption) {
    throw StepError(pos, "PROC AFTFIT does not evaluate " + what + ": " + why +
                             ". Remove CONCORDANCE=, ROCOPTIONS, PLOTS= and the ROC statements" +
                             (rq.strata != nullptr ? ", and evaluate the linear predictor (OUTPUT OUT= XBETA=) within "
                                                     "each stratum with PROC SURVROC and BY."
                                                   : "."));
  }
  if (rq.brier != nullptr) {
    throw StepError(pos, "PROC AFTFIT does not evaluate the prediction error (BRIER) of " + what + ": " + why + ". Remove BRIER(...).");
  }
  if (rq.strata != nullptr && !rq.store.empty()) {
    throw StepError(rq.storePos, "STORE= cannot keep " + what +
                                     ": a store holds one scale per BY group and would predict every stratum with it. "
                                     "Remove STORE=, or fit each stratum as a BY group.");
  }
}

// What strata, (start, stop] rows, case weights and the robust covariance allow. The
// evaluation of the current model (concordance, time-dependent ROC, ROC sub-models) takes one
// survival time per observation, one risk set and frequencies only: a stratified, (start, stop]
// or weighted fit is refused those rather than evaluated against the wrong risk sets. A store
// and the prediction error keep a baseline hazard per stratum, not yet one of (start, stop]
// rows or of case weights.
void CheckRiskSetOptions(const FitPlan& plan, const runtime::ProcStep& step) {
  const FitRequest& rq = plan.rq;
  const runtime::ModelStatement& model = *plan.model;
  if (!rq.cox && model.hasEntry) {
    throw StepError(model.entryVar.pos, "PROC AFTFIT takes one survival time per observation; (start, stop] "
                                        "rows are fitted by PROC HAZFIT.");
  }
  if (!rq.cox) {
    CheckAftOptions(plan, step);
    return;
  }
  const bool replicates = rq.ties == fit::Ties::kDiscrete || rq.ties == fit::Ties::kExact;
  if (replicates && rq.weightVar != nullptr) {
    throw StepError(rq.weightVar->pos, std::string("TIES=") + TiesName(rq.ties) +
                                           " counts tied events as whole replicates and takes no case weights; use "
                                           "TIES=EFRON or TIES=BRESLOW with WEIGHT, or FREQ for whole-number counts.");
  }
  if (replicates && rq.robust) {
    throw StepError(model.timeVar.pos, std::string("ROBUST is not available with TIES=") + TiesName(rq.ties) +
                                           " (its score residuals are not built); use TIES=EFRON or TIES=BRESLOW.");
  }
  if (rq.idVar != nullptr && !rq.robust && !model.hasEntry) {
    throw StepError(rq.idVar->pos, "the ID statement names the subjects of the robust covariance and of (start, stop] "
                                   "rows: add the MODEL option ROBUST, or MODEL (start, stop)*status(...).");
  }
  // The prediction error and a store need a baseline hazard that predicts survival: one per
  // stratum serves a stratified fit; (start, stop] rows and case weights have none yet.
  std::string predictWhat;
  runtime::SourcePos predictPos = step.proc.pos;
  if (model.hasEntry) {
    predictWhat = "a model of (start, stop] rows";
    predictPos = model.entryVar.pos;
  } else if (rq.weightVar != nullptr) {
    predictWhat = "a model fitted with case weights (WEIGHT)";
    predictPos = rq.weightVar->pos;
  } else if (!rq.cox && rq.strata != nullptr) {
    predictWhat = "a stratified model (STRATA)";
    predictPos = rq.strata->vars.front().pos;
  }
  std::string what;
  runtime::SourcePos pos = step.proc.pos;
  if (rq.strata != nullptr) {
    what = "a stratified model (STRATA)";
    pos = rq.strata->vars.front().pos;
  } else if (model.hasEntry) {
    what = "a model of (start, stop] rows";
    pos = model.entryVar.pos;
  } else if (rq.weightVar != nullptr) {
    what = "a model fitted with case weights (WEIGHT)";
    pos = rq.weightVar->pos;
  }
  if (what.empty()) return;
  bool rocStatement = false;
  for (const auto& st : step.statements) rocStatement = rocStatement || std::holds_alternative<runtime::RocStatement>(st.body);
  const RocInfo& info = plan.options->info;
  // Strata and (start, stop] rows without case weights: Harrell's concordance compares the rows
  // within their risk sets; the other evaluations are refused by name, and ROC sub-models (a
  // refit per statement) are not built for them.
  if (rq.cox && rq.weightVar == nullptr && (rq.strata != nullptr || model.hasEntry)) {
    std::string riskSets;
    if (model.hasEntry) riskSets = "(start, stop] rows (MODEL (" + model.entryVar.text + ", " + model.timeVar.text + "))";
    if (rq.strata != nullptr) {
      std::string names;
      for (const runtime::NameRef& v : rq.strata->vars) names += (names.empty() ? "" : " ") + v.text;
      riskSets += (riskSets.empty() ? "" : " and ") + ("strata (STRATA " + names + ")");
    }
    CheckRiskSetEvaluation(*plan.options, rq.procName, riskSets, pos);
    for (const auto& st : step.statements) {
      const auto* roc = std::get_if<runtime::RocStatement>(&st.body);
      if (roc != nullptr && roc->form == runtime::RocStatement::Form::Effects) {
        throw StepError(st.head.pos, "PROC " + std::string(rq.procName) + ": ROC statements of sub-models are not built for " +
                                         riskSets + " yet (a sub-model would be refitted without them). Evaluate "
                                         "the sub-model's linear predictor (OUTPUT OUT= XBETA=) with PROC SURVROC, "
                                         "which takes STRATA and MODEL (start, stop).");
      }
    }
  } else if (rocStatement || info.concType != kConcNone || info.method != kRocNone || info.rocFlags != 0 || plan.options->anyRocOption) {
    throw StepError(pos, "PROC " + std::string(rq.procName) + " cannot evaluate " + what +
                             " yet: concordance, time-dependent ROC curves and ROC statements assume one risk set "
                             "of unweighted observations with one survival time each. Remove CONCORDANCE=, "
                             "ROCOPTIONS, PLOTS= and the ROC statements, or evaluate the linear "
                             "predictor (OUTPUT OUT= XBETA=) with PROC SURVROC.");
  }
  if (rq.brier != nullptr && !predictWhat.empty()) {
    throw StepError(predictPos, "PROC " + std::string(rq.procName) + " cannot evaluate the prediction error (BRIER) of " + predictWhat +
                                    " yet: the predicted survival comes from a baseline hazard of unweighted observations "
                                    "with one survival time each. Remove BRIER(...).");
  }
  if (!rq.store.empty() && !predictWhat.empty()) {
    throw StepError(rq.storePos, "STORE= cannot keep " + predictWhat +
                                     " yet: a store holds a baseline hazard of unweighted observations with one survival "
                                     "time each, and would score other data against the wrong risk sets. Remove STORE=.");
  }
}

// ZPH or ZPH(TRANSFORM=KM|RANK|IDENTITY|LOG): the test of proportional hazards (PROC HAZFIT).
bool ReadZphOption(const OptionItem& o, FitRequest* rq) {
  if (!rq->cox) throw StepError(o.pos, "ZPH tests the proportional hazards of a Cox model: it is an option of PROC HAZFIT.");
  if (o.form != OptionItem::Form::Flag && o.form != OptionItem::Form::Call) {
    throw StepError(o.pos, "ZPH is written ZPH or ZPH(TRANSFORM=KM|RANK|IDENTITY|LOG).");
  }
  rq->zph = true;
  rq->zphPos = o.pos;
  for (const OptionItem& s : o.items) {
    if (!s.Is("TRANSFORM") || s.form != OptionItem::Form::Assign || !s.value) {
      throw StepError(s.pos, "unknown option " + s.upper + " in ZPH(...); valid: TRANSFORM=KM|RANK|IDENTITY|LOG.");
    }
    const std::string& v = s.value->upper;
    if (v == "KM") rq->zphTransform = fit::TimeTransform::kKm;
    else if (v == "RANK") rq->zphTransform = fit::TimeTransform::kRank;
    else if (v == "IDENTITY") rq->zphTransform = fit::TimeTransform::kIdentity;
    else if (v == "LOG") rq->zphTransform = fit::TimeTransform::kLog;
    else throw StepError(s.value->pos, "ZPH(TRANSFORM=" + s.value->text + "): not known; valid: KM, RANK, IDENTITY, LOG.");
  }
  return true;
}

std::unique_ptr<FitPlan> Prepare(const runtime::ProcStep& stepIn, bool cox) {
  auto plan = std::make_unique<FitPlan>();
  FitRequest& rq = plan->rq;
  rq.cox = cox;
  rq.procName = cox ? "HAZFIT" : "AFTFIT";
  plan->dataPos = stepIn.proc.pos;
  const std::string own = cox ? "STORE=, OUTEST=, SHOW=, BRIER(...), ZPH" : "STORE=, OUTEST=, SHOW=, BRIER(...)";
  plan->options = MapEvalOptions(stepIn.options, rq.procName, own, [&](const OptionItem& o) {
    if (o.Is("DATA") && o.value) {
      plan->dataName = o.value->kind == OptionValue::Kind::String ? "'" + o.value->text + "'" : o.value->text;
      plan->dataPos = o.value->pos;
      return true;
    }
    if (o.Is("STORE") && o.value) {
      if (store::IsReservedStoreName(store::StoreMemberName(o.value->text))) {
        throw StepError(o.value->pos, "STORE=" + o.value->text + ": " + store::ReservedStoreNameReason(o.value->text) + ".");
      }
      rq.store = o.value->text;
      rq.storePos = o.value->pos;
      return true;
    }
    if (o.Is("BRIER")) {
      rq.brier = ReadPredictionOption(o, rq.procName);
      return true;
    }
    if (o.Is("OUTEST") && o.value) {
      rq.outest = o.value->text;
      rq.outestPos = o.value->pos;
      return true;
    }
    if (o.Is("SHOW")) return ReadShowOption(o, &rq);
    if (o.Is("ZPH")) return ReadZphOption(o, &rq);
    return false;
  });
  if (!rq.showEvaluation) plan->options->noTables = true;
  plan->step = stepIn;
  for (const auto& st : plan->step.statements) {
    if (const auto* m = std::get_if<runtime::ModelStatement>(&st.body)) {
      if (plan->model != nullptr) throw StepError(st.head.pos, "only one MODEL statement is allowed.");
      plan->model = m;
    } else if (const auto* o = std::get_if<runtime::OutputStatement>(&st.body)) {
      rq.output = ReadOutputStatement(*o, st.head.pos, rq.procName, cox);
    } else if (const auto* sv = std::get_if<runtime::StrataStatement>(&st.body)) {
      rq.strata = sv;
    } else if (const auto* wv = std::get_if<runtime::WeightStatement>(&st.body)) {
      rq.weightVar = &wv->var;
    } else if (const auto* iv = std::get_if<runtime::IdStatement>(&st.body)) {
      rq.idVar = &iv->var;
    }
  }
  if (plan->model == nullptr) {
    throw StepError(stepIn.proc.pos, "PROC " + std::string(rq.procName) +
                                         " needs a MODEL statement, e.g. MODEL time*status(0) = age sex;.");
  }
  ReadModelOptions(*plan->model, &rq);
  CheckRiskSetOptions(*plan, stepIn);
  if (cox && (rq.zph || rq.output.AnyResidual()) && rq.ties != fit::Ties::kBreslow && rq.ties != fit::Ties::kEfron) {
    throw StepError(rq.zph ? rq.zphPos : rq.output.resPos,
                    std::string(rq.zph ? "ZPH" : "the residuals of the OUTPUT statement") +
                        " are available with TIES=BRESLOW and TIES=EFRON, not with TIES=" + TiesName(rq.ties) + ".");
  }
  return plan;
}

int RunFit(runtime::Session& s, const runtime::ProcStep& stepIn, bool cox,
           const std::vector<GivenCoxFit>* given = nullptr) {
  std::unique_ptr<FitPlan> plan = Prepare(stepIn, cox);
  const FitRequest& rq = plan->rq;
  if (!rq.store.empty()) {
    try {
      (void)s.libraries().Resolve(rq.store, runtime::kStoreExt);
    } catch (const runtime::DataError& e) {
      throw StepError(rq.storePos, e.what());
    }
  }
  if (!rq.outest.empty()) {
    try {
      runtime::Libraries::RequireWritable(s.libraries().Resolve(rq.outest));
    } catch (const runtime::DataError& e) {
      throw StepError(rq.outestPos, e.what());
    }
  }
  if (!rq.output.outName.empty()) {
    try {
      runtime::Libraries::RequireWritable(s.libraries().Resolve(rq.output.outName));
    } catch (const runtime::DataError& e) {
      throw StepError(rq.output.outPos, e.what());
    }
  }
  if (rq.brier && !rq.brier->out.empty()) {
    try {
      runtime::Libraries::RequireWritable(s.libraries().Resolve(rq.brier->out));
    } catch (const runtime::DataError& e) {
      throw StepError(rq.brier->outPos, e.what());
    }
  }
  const runtime::ProcStep& step = plan->step;
  const runtime::ModelStatement& model = *plan->model;
  StepInput in = OpenInput(s, step, plan->dataName, plan->dataPos);
  RequireVariable(in, model.timeVar, "MODEL");
  if (model.hasCensor) RequireVariable(in, model.censorVar, "MODEL");
  if (model.hasEntry) RequireVariable(in, model.entryVar, "MODEL");
  if (rq.weightVar != nullptr) RequireVariable(in, *rq.weightVar, "WEIGHT");
  if (rq.idVar != nullptr) RequireVariable(in, *rq.idVar, "ID", true);
  if (rq.strata != nullptr)
    for (const runtime::NameRef& v : rq.strata->vars) RequireVariable(in, v, "STRATA", true);
  StatementRecords records = BuildStatementRecords(in, step);
  FitStep fs(s, step, in, rq, model, *plan->options);
  fs.UseGivenFits(given);
  DriveRequest req;
  req.options = plan->options.get();
  req.reportPart1 = cox ? "Hazfit" : "Aftfit";
  req.reportPart2 = rq.procName;
  req.noCurrentModel = false;
  req.beforeGroup = [&fs](ProcContext* ctx) { return fs.BeforeGroup(ctx); };
  const int rc = DriveProcedure(s, in, records, req);
  return fs.Finish(rc);
}

}  // namespace

int RunHazfit(runtime::Session& s, const runtime::ProcStep& step) { return RunFit(s, step, true); }
int RunAftfit(runtime::Session& s, const runtime::ProcStep& step) { return RunFit(s, step, false); }
int RunHazfitGiven(runtime::Session& s, const runtime::ProcStep& step, const std::vector<GivenCoxFit>& fits) {
  return RunFit(s, step, true, &fits);
}
void CheckHazfit(runtime::Session&, const runtime::ProcStep& step) { (void)Prepare(step, true); }
void CheckAftfit(runtime::Session&, const runtime::ProcStep& step) { (void)Prepare(step, false); }

}  // namespace kav::procs
