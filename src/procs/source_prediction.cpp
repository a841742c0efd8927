// BRIER(...) of PROC SURVROC: scores collected from the data pass, rows chosen as the procedure
// chose them, predicted survival from each source's store.
#include "procs/source_prediction.h"

#include <algorithm>
#include <cmath>

#include "fit/aft_distribution.h"
#include "host/messages.h"
#include "store/store_reader.h"

namespace kav::procs {

namespace {

constexpr int kMsgPredictorSkipped = 507;
constexpr int kMsgNoBaseline = 508;
constexpr int kMsgNoModelSource = 509;
constexpr int kMsgUnknownStratum = 880;
constexpr int kMsgNoStrataVariable = 881;

// The reader of a source: the current model's (RESTORE=) or its store's.
const store::StoreReader* ReaderOf(const ProcContext* ctx, const SourceNode* n) {
  return static_cast<const store::StoreReader*>(n->isCurrentModel != 0 ? ctx->curViews : n->store);
}

bool StratifiedCox(const store::StoreReader* r) {
  return r != nullptr && r->distribution == fit::kStoredCoxCode && !r->strataVars.empty();
}

std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  s.erase(0, s.find_first_not_of(' '));
  return s;
}

// The AFT distribution of a stored model code; codes shared by two rows (WEIBULL and
// EXPONENTIAL, LOGNORMAL and NORMAL, ...) are told apart by the stored log-time flag.
fit::AftDist StoredAftDist(std::int32_t code, bool logTime) {
  for (const fit::AftDistribution* d : fit::AftDistributions()) {
    if (d->storedCode == code && d->logTime == logTime) return d->id;
  }
  return fit::AftDistributionOfStoredCode(code).id;
}

}  // namespace

SourcePrediction::SourcePrediction(runtime::Session& s, const PredictionRequest& rq, const StepInput& in,
                                   const runtime::ProcStep& step, bool print, ScoreSink* next)
    : s_(s), rq_(rq), in_(in), sink_{this, &SourcePrediction::Take}, next_(next),
      step_(s, rq, "SURVROC", "Survroc", print) {
  for (const runtime::StepStatement& st : step.statements) {
    if (const auto* m = std::get_if<runtime::ModelStatement>(&st.body)) {
      timeVar_ = in.view->Find(m->timeVar.text);
      if (m->hasCensor) censorVar_ = in.view->Find(m->censorVar.text);
      censorValues_ = m->censorValues;
    }
    if (const auto* r = std::get_if<runtime::RocStatement>(&st.body)) {
      if (r->form != runtime::RocStatement::Form::Pred) continue;
      const int v = in.view->Find(r->pred.text);
      if (v >= 0 && in.view->Var(v).type == runtime::kNumeric) predVars_.push_back(v);
      skipped_.push_back(r->label ? *r->label : r->pred.text);
    }
  }
}

void SourcePrediction::Take(void* user, std::int64_t obs, const SourceNode* node, double xbeta) {
  auto* self = static_cast<SourcePrediction*>(user);
  if (self->next_ != nullptr) self->next_->take(self->next_->user, obs, node, xbeta);
  std::vector<double>& v = self->scores_[node];
  const std::int64_t rows = self->in_.table->Rows();
  if (v.empty()) v.assign(static_cast<std::size_t>(rows), std::nan(""));
  if (obs >= 1 && obs <= rows) v[static_cast<std::size_t>(obs - 1)] = xbeta;
}

int SourcePrediction::BeforeGroup(ProcContext* ctx) {
  if (checked_) return failed_ ? kGroupStop : kGroupRun;
  checked_ = true;
  for (const SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    const store::StoreReader* r = ReaderOf(ctx, n);
    if (n->unusable != 0 || n->isRocStatement != 0 || !StratifiedCox(r)) continue;
    for (const std::string& v : r->strataVars) {
      if (in_.view->Find(v) >= 0) continue;
      std::string all;
      for (const std::string& w : r->strataVars) all += (all.empty() ? "" : " ") + w;
      host::xpmlog(host::kProcCatalog, kMsgNoStrataVariable, r->name, all, v, in_.table->Name());
      failed_ = true;
      return kGroupStop;
    }
  }
  return kGroupRun;
}

// The stratum of every row of the group by its formatted STRATA values, as the fit keyed them
// (the values joined by \x1f); -1 for a value combination the store's group does not know (a
// missing value included), counted in *unknownRows with the first one's text.
std::vector<std::int64_t> SourcePrediction::StrataOf(const store::StoreReader& r, std::string* firstUnknown,
                                                    std::int64_t* unknownRows) const {
  std::vector<int> vars;
  for (const std::string& v : r.strataVars) vars.push_back(in_.view->Find(v));
  const std::int64_t first = in_.groups->FirstRow();
  std::vector<std::int64_t> out(static_cast<std::size_t>(in_.groups->EndRow() - first), -1);
  *unknownRows = 0;
  for (std::int64_t row = first; row < in_.groups->EndRow(); ++row) {
    std::string key, shown;
    for (std::size_t k = 0; k < vars.size(); ++k) {
      const std::string value = vars[k] >= 0 ? Trimmed(in_.view->Formatted(vars[k], row, &s_.formats())) : std::string();
      key += (k > 0 ? std::string(1, '\x1f') : std::string()) + value;
      shown += (k > 0 ? " " : "") + r.strataVars[k] + "=" + (value.empty() ? std::string("' '") : value);
    }
    const auto it = r.current.strataIndex.find(key);
    if (it != r.current.strataIndex.end()) {
      out[static_cast<std::size_t>(row - first)] = static_cast<std::int64_t>(it->second);
    } else if (UsedRow(row)) {
      if (*unknownRows == 0) *firstUnknown = shown + " in observation " + std::to_string(row + 1);
      ++*unknownRows;
    }
  }
  return out;
}

// A row the procedure analyses: a time that is not missing or negative, a censoring value, a
// FREQ value that is not missing or negative, and every ROC PRED= variable (the scores are
// checked per source by the caller).
bool SourcePrediction::UsedRow(std::int64_t row) const {
  const runtime::DataView& v = *in_.view;
  if (timeVar_ < 0) return false;
  const double t = v.Table().Num(timeVar_, row);
  if (!std::isfinite(t) || t < 0) return false;
  if (censorVar_ >= 0 && !std::isfinite(v.Table().Num(censorVar_, row))) return false;
  if (in_.freqVar > 0) {
    const double f = v.Table().Num(in_.freqVar - 1, row);
    if (!std::isfinite(f) || f < 0) return false;
  }
  return std::all_of(predVars_.begin(), predVars_.end(), [&](int p) { return std::isfinite(v.Table().Num(p, row)); });
}

void SourcePrediction::AfterGroup(ProcContext* ctx) {
  // Once per step, with the log of the procedure (installed by its entry).
  for (const std::string& name : skipped_) host::xpmlog(host::kProcCatalog, kMsgPredictorSkipped, name);
  skipped_.clear();
  const std::string groupText = in_.by.vars.empty() ? std::string() : " (BY group " + in_.groups->ByLine() + ")";
  // The model sources the procedure evaluated in this group; every one of them scores a row
  // the analysis keeps.
  std::vector<const SourceNode*> nodes;
  for (const SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->unusable == 0 && n->isRocStatement == 0 && scores_.count(n) != 0) nodes.push_back(n);
  }
  // A stratified store predicts the survival of a row from its stratum's baseline: a row of a
  // stratum the store does not know has none and, like a row a source cannot score, is left
  // out for every source, with a warning.
  strata_.clear();
  for (const SourceNode* n : nodes) {
    const store::StoreReader* sr = ReaderOf(ctx, n);
    if (!StratifiedCox(sr) || sr->current.strataBaseline.empty()) continue;
    std::string firstUnknown;
    std::int64_t unknown = 0;
    strata_[n] = StrataOf(*sr, &firstUnknown, &unknown);
    if (unknown > 0) host::xpmlog(host::kProcCatalog, kMsgUnknownStratum, std::to_string(unknown), sr->name, firstUnknown, groupText);
  }
  const std::int64_t first = in_.groups->FirstRow();
  std::vector<std::int64_t> rows;
  for (std::int64_t r = first; r < in_.groups->EndRow(); ++r) {
    if (!UsedRow(r)) continue;
    const auto u = static_cast<std::size_t>(r);
    if (!std::all_of(nodes.begin(), nodes.end(), [&](const SourceNode* n) { return std::isfinite(scores_[n][u]); })) continue;
    if (std::all_of(strata_.begin(), strata_.end(), [&](const auto& st) { return st.second[static_cast<std::size_t>(r - first)] >= 0; })) {
      rows.push_back(r);
    }
  }
  time_.clear();
  event_.clear();
  freq_.clear();
  const runtime::DataTable& t = in_.view->Table();
  for (std::int64_t r : rows) {
    time_.push_back(t.Num(timeVar_, r));
    const double c = censorVar_ >= 0 ? t.Num(censorVar_, r) : std::nan("");
    const bool censored = censorVar_ >= 0 && std::find(censorValues_.begin(), censorValues_.end(), c) != censorValues_.end();
    event_.push_back(censored ? 0.0 : 1.0);
    freq_.push_back(in_.freqVar > 0 ? t.Num(in_.freqVar - 1, r) : 1.0);
  }
  step_.BeginGroup(time_, event_, freq_);
  const std::size_t before = step_.SourceCount();
  for (const SourceNode* n : nodes) AddSource(ctx, n, rows, groupText);
  if (step_.SourceCount() == before) {
    host::xpmlog(host::kProcCatalog, kMsgNoModelSource, groupText);
    return;
  }
  std::vector<PredCell> by;
  for (int k = 0; k < in_.groups->ByCount(); ++k) {
    const int vi = in_.groups->VarIndices()[static_cast<std::size_t>(k)];
    if (in_.view->Var(vi).type == runtime::kNumeric) by.emplace_back(in_.groups->NumValue(k));
    else by.emplace_back(std::string(in_.groups->TextValue(k)));
  }
  step_.EndGroup(by, groupText);
  ran_ = true;
}

// A source's predicted survival: a Cox model's from the baseline hazard its store keeps (a store
// written before it was kept has none: a note, and the source is left out), an AFT model's from
// its distribution, scale and shape.
void SourcePrediction::AddSource(ProcContext* ctx, const SourceNode* n, const std::vector<std::int64_t>& rows,
                                 const std::string& groupText) {
  const store::StoreReader* r = ReaderOf(ctx, n);
  if (r == nullptr) return;
  // The label the procedure's tables show for the source: its own, else "Model" for the
  // current model and the store's name for a store.
  std::string label(n->label != nullptr ? n->label : "", static_cast<std::size_t>(std::max(n->labelLen, 0)));
  if (label.empty()) label = n->isCurrentModel != 0 ? "Model" : r->name;
  const std::vector<double>& xb = scores_[n];
  std::vector<double> eta;
  eta.reserve(rows.size());
  for (std::int64_t row : rows) eta.push_back(xb[static_cast<std::size_t>(row)]);
  if (r->distribution == fit::kStoredCoxCode) {
    const fit::Ties ties = r->ties >= 1 && r->ties <= 4 ? static_cast<fit::Ties>(r->ties) : fit::Ties::kBreslow;
    if (const auto st = strata_.find(n); st != strata_.end()) {
      std::vector<std::int64_t> stratum;
      stratum.reserve(rows.size());
      for (std::int64_t row : rows) stratum.push_back(st->second[static_cast<std::size_t>(row - in_.groups->FirstRow())]);
      step_.AddStratifiedCox(label, std::move(eta), r->current.strataBaseline, std::move(stratum), ties);
      return;
    }
    if (r->current.baseline.Empty()) {
      host::xpmlog(host::kProcCatalog, kMsgNoBaseline, r->name, label, groupText);
      return;
    }
    step_.AddCox(label, std::move(eta), r->current.baseline, ties);
  } else {
    step_.AddAft(label, std::move(eta), StoredAftDist(r->distribution, r->logTime != 0), n->distScale, n->distShape);
  }
}

void SourcePrediction::Finish(int* rc) {
  if (failed_) *rc = std::max(*rc, runtime::kErrorLevel);
  if (rq_.out.empty()) return;
  if (*rc >= runtime::kErrorLevel || !ran_ || failed_) {
    s_.Note("PROC SURVROC: BRIER OUT=" + rq_.out + " was not written because " +
            (ran_ ? "the step failed." : "no prediction error was computed."));
    return;
  }
  WriteOutputRows(s_, in_, "PROC SURVROC", "BRIER OUT=", rq_.out, step_.OutVariables(), step_.OutRows(), rc);
}

}  // namespace kav::procs
