// BRIER(...): option reading, and the prediction-error evaluation of a fitting step's sources
// per BY group with its tables and OUT= rows (estimators in pred/, predicted survival in
// fit/baseline_hazard.h).
#include "procs/prediction_step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/graph.h"
#include "host/host.h"
#include "host/messages.h"
#include "numeric/kernels.h"
#include "pred/prediction_error.h"
#include "procs/fit_texts.h"
#include "procs/prediction_texts.h"
#include "procs/proc_table.h"

namespace kav::procs {

namespace {

using runtime::OptionItem;
using runtime::OptionValue;
using runtime::StepError;
using Form = OptionItem::Form;

// Message ids of the prediction-error requests (catalog 1054).
constexpr int kMsgAfterFollowUp = 500;
constexpr int kMsgNoEvents = 501;
constexpr int kMsgNoPrediction = 503;
constexpr int kMsgTauAfterFollowUp = 504;
constexpr int kMsgNoSlope = 505;
constexpr int kMsgEmptyGroup = 506;

// Returns the number given to a BRIER sub-option such as TAU=, ALPHA= or GROUPS=. A missing value,
// or a value of another kind, stops the step with a message that names the sub-option by its
// upper-cased spelling.
double NumberOf(const OptionItem& s, const std::string& procName) {
  if (!s.value || s.value->kind != OptionValue::Kind::Number) {
    throw StepError(s.pos, "PROC " + procName + ": BRIER(" + s.upper + "=) needs a number.");
  }
  return s.value->number;
}

// Appends the AT= times. A list form adds every item, while a single assignment or a bare value
// adds one. It appends rather than replaces, so repeated AT= options, or loose values after AT=,
// all accumulate; sorting and removal of duplicates happen at the end of ReadPredictionOption.
void Times(const OptionItem& s, const std::string& procName, std::vector<double>* times) {
  std::vector<OptionValue> values;
  if (s.form == Form::AssignList) values = s.ListValues();
  else if (s.value) values.push_back(*s.value);
  for (const OptionValue& v : values) {
    // The test !(v.number > 0) also rejects NaN, because every comparison with NaN is false. Zero,
    // negatives, infinities and non-numbers all stop the step.
    if (v.kind != OptionValue::Kind::Number || !(v.number > 0) || !std::isfinite(v.number)) {
      throw StepError(v.pos, "PROC " + procName + ": BRIER(AT=) needs positive times, not '" + v.text + "'.");
    }
    times->push_back(v.number);
  }
}

// Formats a time for log messages with up to ten significant digits and no trailing zeros, so 365
// prints as 365 and 182.5 as 182.5.
std::string Num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Missing cells in tables and OUT= rows are a quiet NaN.
double Missing() { return std::nan(""); }

}  // namespace

// Reads the BRIER(...) items in order into a new request. A bare value is accepted only while the
// last named item was AT= in its single-assignment form, so BRIER(AT=180 365) reads as AT=(180
// 365). SE, CL and DIFF each switch on standard errors, because the limits and the difference
// tests are built from them. GROUPS= also switches on calibration.
std::shared_ptr<PredictionRequest> ReadPredictionOption(const OptionItem& o, const std::string& procName) {
  if (o.form != Form::Call) {
    throw StepError(o.pos, "PROC " + procName + ": BRIER needs its options in parentheses, e.g. BRIER(AT=(180 365) SE).");
  }
  auto rq = std::make_shared<PredictionRequest>();
  // Stays true across a run of bare values; it is reset on each named item.
  bool afterAt = false;
  for (const OptionItem& s : o.items) {
    if (s.form == Form::Value) {
      if (!afterAt) throw StepError(s.pos, "PROC " + procName + ": a value '" + s.value->text + "' stands alone in BRIER(...).");
      Times(s, procName, &rq->times);
      continue;
    }
    // Recomputed on every named item, so an item such as SE ends a run of loose times. A later
    // bare value then becomes an error.
    afterAt = s.Is("AT") && s.form == Form::Assign;
    if (s.Is("AT")) {
      Times(s, procName, &rq->times);
    } else if (s.Is("TAU")) {
      const double tau = NumberOf(s, procName);
      if (!(tau > 0) || !std::isfinite(tau)) throw StepError(s.pos, "PROC " + procName + ": BRIER(TAU=) must be a positive time.");
      rq->tau = tau;
    } else if (s.Is("SE")) {
      rq->se = true;
    } else if (s.Is("CL")) {
      rq->se = rq->cl = true;
    } else if (s.Is("DIFF")) {
      rq->se = rq->diff = true;
    } else if (s.Is("ALPHA")) {
      const double a = NumberOf(s, procName);
      if (!(a > 0 && a < 1)) throw StepError(s.pos, "PROC " + procName + ": BRIER(ALPHA=) must lie strictly between 0 and 1.");
      rq->alpha = a;
    } else if (s.Is("PLOTS") || s.Is("PLOT")) {
      rq->plots = true;
    } else if (s.Is("CALIBRATION")) {
      rq->calibration = true;
    } else if (s.Is("GROUPS")) {
      const double g = NumberOf(s, procName);
      // The test g != floor(g) rejects fractions such as 2.5, and the range test also rejects NaN.
      if (!(g >= 1 && g <= 100) || g != std::floor(g)) {
        throw StepError(s.pos, "PROC " + procName + ": BRIER(GROUPS=) must be a whole number from 1 to 100.");
      }
      rq->groups = static_cast<int>(g);
      rq->calibration = true;
    } else if (s.Is("OUT") && s.value) {
      rq->out = s.value->kind == OptionValue::Kind::String ? "'" + s.value->text + "'" : s.value->text;
      rq->outPos = s.value->pos;
    } else {
      throw StepError(s.pos, "PROC " + procName + ": unknown option " + s.upper +
                                 " in BRIER(...); valid: AT=, TAU=, SE, CL, ALPHA=, DIFF, CALIBRATION, GROUPS=, PLOTS, OUT=.");
    }
  }
  if (rq->times.empty()) {
    throw StepError(o.pos, "PROC " + procName + ": BRIER(...) needs the times at which to evaluate the predictions, e.g. BRIER(AT=(180 365)).");
  }
  // Sorting and removing duplicates turns AT=(365 180 365) into 180 365. BrierCurve depends on
  // this, since it takes times.back() as the largest AT= time.
  std::sort(rq->times.begin(), rq->times.end());
  rq->times.erase(std::unique(rq->times.begin(), rq->times.end()), rq->times.end());
  return rq;
}

// Starts a BY group. It keeps span views of the group's time, event and frequency columns, which
// must stay alive until EndGroup. It computes the sample sums once and resets the sources to the
// null model alone. Source 0 is therefore always the null model, which the IPA columns and the
// loops that start at 1 rely on. Fitted sources are added after this call through AddCox,
// AddStratifiedCox or AddAft.
void PredictionStep::BeginGroup(std::span<const double> time, std::span<const double> event, std::span<const double> freq) {
  time_ = time;
  event_ = event;
  freq_ = freq;
  sums_ = std::make_unique<pred::SampleSums>(pred::Sample{time_, event_, freq_});
  sources_.clear();
  Source null;
  null.label = CatalogText(pred_text::kRowNullModel);
  null.null = true;
  sources_.push_back(std::move(null));
}

// Computes x'beta for n rows from a row-major matrix with p columns. For example, with p = 3, row
// 1's values sit at x[3], x[4] and x[5]. Zero coefficients are skipped, so their columns add
// nothing, even when those columns hold NaN.
std::vector<double> LinearPredictor(std::span<const double> x, int p, std::span<const double> beta, std::size_t n) {
  const auto up = static_cast<std::size_t>(p);
  std::vector<double> eta(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < up; ++j)
      if (beta[j] != 0) eta[i] += x[i * up + j] * beta[j];
  return eta;
}

// A Cox source with one baseline hazard shared by all rows. eta needs one entry per row of the
// group, because Survival indexes it by row.
void PredictionStep::AddCox(const std::string& label, std::vector<double> eta, fit::BaselineHazard hazard, fit::Ties ties) {
  Source src;
  src.label = label;
  src.cox = true;
  src.eta = std::move(eta);
  src.hazard = std::move(hazard);
  src.ties = ties;
  sources_.push_back(std::move(src));
}

// stratum holds one code per row. Each code is used directly as an index into hazards, so it must
// lie in 0 .. hazards.size()-1.
void PredictionStep::AddStratifiedCox(const std::string& label, std::vector<double> eta, std::vector<fit::BaselineHazard> hazards,
                                      std::vector<std::int64_t> stratum, fit::Ties ties) {
  Source src;
  src.label = label;
  src.cox = true;
  src.eta = std::move(eta);
  src.strataHazards = std::move(hazards);
  src.stratum = std::move(stratum);
  src.ties = ties;
  sources_.push_back(std::move(src));
}

// An AFT source. Its survival comes from fit::AftSurvival using dist, scale and shape, with eta as
// each row's location.
void PredictionStep::AddAft(const std::string& label, std::vector<double> eta, fit::AftDist dist, double scale, double shape) {
  Source src;
  src.label = label;
  src.cox = false;
  src.eta = std::move(eta);
  src.dist = dist;
  src.scale = scale;
  src.shape = shape;
  sources_.push_back(std::move(src));
}

// Fills out with one predicted survival per row at time t. The null model gives every row the same
// marginal estimate from the sample sums. A stratified Cox source uses each row's own stratum
// baseline. Otherwise a Cox source uses its single baseline hazard, and an AFT source uses its
// parametric survival function.
void PredictionStep::Survival(const Source& src, double t, std::span<double> out) const {
  if (src.null) {
    std::fill(out.begin(), out.end(), sums_->SurvivalAt(t));
    return;
  }
  if (!src.stratum.empty()) {
    // S(t | x, s) = exp(-H0_s(t) exp(x'b - centre)): the row's own stratum's baseline.
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = src.strataHazards[static_cast<std::size_t>(src.stratum[i])].Survival(t, src.eta[i]);
    }
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = src.cox ? src.hazard.Survival(t, src.eta[i]) : fit::AftSurvival(src.dist, src.eta[i], src.scale, src.shape, t);
  }
}

// What a group's evaluation computed, shared by its tables: Brier scores with influence
// functions and calibration, [source][time], and the predicted survival, [source * nt + time].
struct PredictionStep::GroupResults {
  std::vector<std::vector<pred::BrierValue>> bs;
  std::vector<std::vector<pred::Calibration>> cal;
  // Holds n predicted survivals per source and time. Source k at time j sits at k*nt + j; for
  // example, with 3 times, source 2 at its second time is entry 7.
  std::vector<std::vector<double>> surv;
};

// Finishes a BY group once its sources are added. It logs a note when the group has no events, and
// another for each AT= time that is not strictly before the last follow-up time. It then evaluates
// once and builds the requested tables in a fixed order. The difference table needs a fitted
// source besides the null model, and the integrated table needs a finite TAU=. Plots are drawn
// only when the group is printed.
void PredictionStep::EndGroup(const std::vector<PredCell>& by, const std::string& groupText) {
  const pred::SampleSums& sums = *sums_;
  if (sums.Events() <= 0) {
    host::xpmlog(host::kProcCatalog, kMsgNoEvents, groupText);
  }
  for (double t : rq_.times) {
    if (sums.Events() > 0 && !(t < sums.LastTime())) host::xpmlog(host::kProcCatalog, kMsgAfterFollowUp, Num(t), Num(sums.LastTime()), groupText);
  }
  GroupResults r = Evaluate(groupText);
  BrierTable(r, by);
  if (rq_.diff && sources_.size() > 1) DiffTable(r);
  if (std::isfinite(rq_.tau)) IntegratedTable(groupText);
  if (rq_.calibration) CalibrationTables(r, groupText);
  if (rq_.plots && print_) {
    BrierCurve();
    if (rq_.calibration) CalibrationPlot(r);
  }
}

// For every source and AT= time, computes the predicted survival and the Brier score. It passes
// true to BrierScore here, while BrierCurve passes false and shows no standard errors. Calibration
// is computed for fitted sources only, so the null model's calibration cells keep their default
// value.
PredictionStep::GroupResults PredictionStep::Evaluate(const std::string& groupText) const {
  const pred::Sample sample{time_, event_, freq_};
  const std::size_t n = time_.size();
  const std::size_t ns = sources_.size();
  const std::size_t nt = rq_.times.size();
  GroupResults r;
  r.bs.assign(ns, std::vector<pred::BrierValue>(nt));
  r.cal.assign(ns, std::vector<pred::Calibration>(nt));
  r.surv.resize(ns * nt);
  for (std::size_t k = 0; k < ns; ++k) {
    for (std::size_t j = 0; j < nt; ++j) {
      std::vector<double>& sv = r.surv[k * nt + j];
      sv.resize(n);
      Survival(sources_[k], rq_.times[j], sv);
      r.bs[k][j] = pred::BrierScore(*sums_, rq_.times[j], sv, true);
      // A source that yields no usable prediction at a time is logged here. Its table cells are
      // later shown as missing.
      if (r.bs[k][j].status == pred::kPredNoPrediction) {
        host::xpmlog(host::kProcCatalog, kMsgNoPrediction, sources_[k].label, Num(rq_.times[j]), groupText);
      }
      if (rq_.calibration && !sources_[k].null) r.cal[k][j] = pred::CalibrationAt(sample, rq_.times[j], sv, rq_.groups);
    }
  }
  return r;
}

namespace {
// True only when a score was computed without any problem status.
bool Ok(const pred::BrierValue& b) { return b.status == pred::kPredOk; }
}  // namespace

// The Brier score table (Brier score, standard error and limits, IPA) and the group's OUT= rows.
void PredictionStep::BrierTable(const GroupResults& r, const std::vector<PredCell>& by) {
  using namespace pred_text;
  const std::size_t ns = sources_.size();
  const std::size_t nt = rq_.times.size();
  // Normal quantile for two-sided limits. With ALPHA=0.05, z is about 1.96 and pct is 95 in the
  // limit labels.
  const double z = zprobit(1 - rq_.alpha / 2);
  const double pct = 100 * (1 - rq_.alpha);
  ProcTable tb("BrierScore", kTitleBrier);
  tb.Text("Source", kLabelSource).Num("Time", kLabelTime, "BEST8.").Num("Brier", kLabelBrier, "8.4");
  if (rq_.se) tb.Num("StdErr", fit_text::kLabelStdErr, "8.4");
  if (rq_.cl) {
    tb.NumLabelled("LowerCL", CatalogText(fit_text::kLabelLowerCL, {pct}), "8.4")
        .NumLabelled("UpperCL", CatalogText(fit_text::kLabelUpperCL, {pct}), "8.4");
  }
  tb.Num("IPA", kLabelIpa, "8.4");
  if (rq_.se) tb.Num("IPAStdErr", kLabelIpaStdErr, "8.4");
  for (std::size_t k = 0; k < ns; ++k) {
    for (std::size_t j = 0; j < nt; ++j) {
      const pred::BrierValue& b = r.bs[k][j];
      // Compares each source with the null model's score at the same time (bs[0][j]); for row k =
      // 0 the null model is compared with itself.
      const pred::IpaValue ipa = pred::Ipa(*sums_, b, r.bs[0][j]);
      const double brier = Ok(b) ? b.brier : Missing();
      const double se = Ok(b) ? b.se : Missing();
      std::vector<Cell> row{sources_[k].label, rq_.times[j], brier};
      if (rq_.se) row.emplace_back(se);
      if (rq_.cl) {
        // The limits are brier ± z*se. When the score is not Ok, both parts are NaN, so the limits
        // come out missing as well.
        row.emplace_back(brier - z * se);
        row.emplace_back(brier + z * se);
      }
      row.emplace_back(ipa.ok ? ipa.ipa : Missing());
      // The IPA standard error is left missing for the null model's own row.
      if (rq_.se) row.emplace_back(ipa.ok && k > 0 ? ipa.se : Missing());
      tb.Row(std::move(row));
      // Every OUT= row starts with the BY cells and always carries all ten prediction columns,
      // with missing values where a column was not requested. Its limits depend on SE alone, which
      // is on whenever CL is. The calibration columns are filled only when that source and time's
      // calibration status is Ok.
      std::vector<PredCell> out = by;
      const pred::Calibration& c = r.cal[k][j];
      const bool cOk = c.status == pred::kPredOk;
      out.insert(out.end(), {PredCell(sources_[k].label), PredCell(rq_.times[j]), PredCell(brier),
                             PredCell(rq_.se ? se : Missing()), PredCell(rq_.se ? brier - z * se : Missing()),
                             PredCell(rq_.se ? brier + z * se : Missing()), PredCell(ipa.ok ? ipa.ipa : Missing()),
                             PredCell(cOk ? c.observed : Missing()), PredCell(cOk ? c.expected : Missing()),
                             PredCell(cOk ? c.ratio : Missing())});
      outRows_.push_back(std::move(out));
    }
  }
  tb.Note(CatalogText(kNoteIpcw));
  tb.Commit(part1_, print_);
}

// Tests every later source against each earlier one, the null model included, at every time. With
// 3 sources and 2 times that gives 3 pairs × 2 = 6 rows. The difference is shown whenever both
// scores are Ok; its standard error, chi-square and p-value appear only when pred::Differ reports
// success.
void PredictionStep::DiffTable(const GroupResults& r) const {
  using namespace pred_text;
  const std::size_t ns = sources_.size();
  const std::size_t nt = rq_.times.size();
  ProcTable td("BrierDiff", kTitleBrierDiff);
  td.Text("Source1", kLabelSource).Text("Source2", kLabelComparedWith).Num("Time", kLabelTime, "BEST8.")
      .Num("Difference", kLabelDifference, "9.5").Num("StdErr", fit_text::kLabelStdErr, "9.5")
      .Num("ChiSq", fit_text::kLabelChiSq, "8.2").Num("ProbChiSq", fit_text::kLabelProbChiSq, "PVALUE6.4");
  for (std::size_t a = 1; a < ns; ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      for (std::size_t j = 0; j < nt; ++j) {
        const pred::Difference d = pred::Differ(*sums_, r.bs[a][j], r.bs[b][j]);
        const bool both = Ok(r.bs[a][j]) && Ok(r.bs[b][j]);
        td.Row({sources_[a].label, sources_[b].label, rq_.times[j], both ? d.value : Missing(),
                d.ok ? d.se : Missing(), d.ok ? d.chiSq : Missing(), d.ok ? d.p : Missing()});
      }
    }
  }
  td.Commit(part1_, print_);
}

// Integrates each source's Brier score up to tau. pred::IntegratedBrier receives a callback that
// fills the predicted survival at any time u. Only the null model's status triggers the note about
// tau lying past follow-up. The integrated IPA is 1 - IBS_k/IBS_0; for example, 0.15 against a
// null 0.20 gives 0.25. It stays missing unless the null IBS is Ok and positive, which avoids
// dividing by zero.
void PredictionStep::IntegratedTable(const std::string& groupText) const {
  using namespace pred_text;
  const std::size_t ns = sources_.size();
  ProcTable ti("IntegratedBrier", kTitleIntegrated);
  ti.Text("Source", kLabelSource).Num("Tau", kLabelUpTo, "BEST8.").Num("IBS", kLabelIbs, "8.4")
      .Num("IPA", kLabelIntegratedIpa, "8.4");
  std::vector<pred::IntegratedValue> ibs(ns);
  for (std::size_t k = 0; k < ns; ++k) {
    const Source& src = sources_[k];
    ibs[k] = pred::IntegratedBrier(*sums_, [&](double u, std::span<double> out) { Survival(src, u, out); }, rq_.tau);
  }
  if (ibs[0].status == pred::kPredAfterFollowUp) {
    host::xpmlog(host::kProcCatalog, kMsgTauAfterFollowUp, Num(rq_.tau), Num(sums_->LastTime()), groupText);
  }
  const bool nullGood = ibs[0].status == pred::kPredOk && ibs[0].ibs > 0;
  for (std::size_t k = 0; k < ns; ++k) {
    const bool good = ibs[k].status == pred::kPredOk;
    ti.Row({sources_[k].label, rq_.tau, good ? ibs[k].ibs : Missing(), good && nullGood ? 1 - ibs[k].ibs / ibs[0].ibs : Missing()});
  }
  ti.Commit(part1_, print_);
}

// Builds three tables, for fitted sources only (k starts at 1). The first gives observed against
// mean predicted per group, the second the overall observed, expected and ratio per time, and the
// third one calibration slope per source across all times. Groups are listed only when that time's
// calibration is Ok. A group with no observed value is logged by its 1-based number and shown with
// a missing observed value.
void PredictionStep::CalibrationTables(const GroupResults& r, const std::string& groupText) const {
  using namespace pred_text;
  const pred::Sample sample{time_, event_, freq_};
  const std::size_t ns = sources_.size();
  const std::size_t nt = rq_.times.size();
  ProcTable tc("Calibration", kTitleCalibration);
  tc.Text("Source", kLabelSource).Num("Time", kLabelTime, "BEST8.").Num("Group", kLabelGroup, "BEST4.")
      .Num("Weight", kLabelObservations, "BEST10.").Num("Predicted", kLabelMeanPredicted, "8.4")
      .Num("Observed", kLabelObservedKm, "8.4");
  ProcTable ts("CalibrationSummary", kTitleCalibrationSummary);
  ts.Text("Source", kLabelSource).Num("Time", kLabelTime, "BEST8.").Num("Observed", kLabelObserved, "8.4")
      .Num("Expected", kLabelMeanPredicted, "8.4").Num("OERatio", kLabelOERatio, "8.4");
  ProcTable tl("CalibrationSlope", kTitleCalibrationSlope);
  tl.Text("Source", kLabelSource).Num("Slope", kLabelSlope, "8.4").Num("StdErr", fit_text::kLabelStdErr, "8.4");
  for (std::size_t k = 1; k < ns; ++k) {
    const Source& src = sources_[k];
    for (std::size_t j = 0; j < nt; ++j) {
      const pred::Calibration& c = r.cal[k][j];
      const bool good = c.status == pred::kPredOk;
      ts.Row({src.label, rq_.times[j], good ? c.observed : Missing(), good ? c.expected : Missing(), good ? c.ratio : Missing()});
      for (std::size_t g = 0; good && g < c.groups.size(); ++g) {
        const pred::CalibrationGroup& cg = c.groups[g];
        if (!cg.observedOk) {
          host::xpmlog(host::kProcCatalog, kMsgEmptyGroup, static_cast<int>(g + 1), src.label, Num(rq_.times[j]), groupText);
        }
        tc.Row({src.label, rq_.times[j], static_cast<double>(g + 1), cg.weight, cg.predicted, cg.observedOk ? cg.observed : Missing()});
      }
    }
    // The linear predictor on the log-hazard scale: x'b for a Cox model (fitted with its own
    // ties, within its strata when it has them); -x'b/sigma for an AFT model (the log-hazard
    // ratio of a Weibull model, a summary of spread for the others; Breslow ties).
    std::vector<double> score(src.eta);
    if (!src.cox) {
      // For example, an AFT eta of 2 with scale 0.5 gives a score of -4.
      for (double& v : score) v = -v / src.scale;
    }
    const pred::Slope sl = pred::CalibrationSlope(sample, score, src.ties, src.stratum);
    if (!sl.ok) host::xpmlog(host::kProcCatalog, kMsgNoSlope, src.label, groupText);
    tl.Row({src.label, sl.ok ? sl.slope : Missing(), sl.ok ? sl.se : Missing()});
  }
  // The tables are committed in order: per group, summary, then slope.
  tc.Commit(part1_, print_);
  ts.Commit(part1_, print_);
  tl.Commit(part1_, print_);
}

namespace {

// Draws a graph only when the host supplies graph operations with a render entry; otherwise plots
// are skipped without any message. The title fills both title arguments of the render call.
void Render(const std::string& templatePath, const char* graphName, const std::string& title,
            const std::vector<host::GraphVar>& vars) {
  const host::GraphOps* g = host::Ops().graph;
  if (g == nullptr || g->render == nullptr) return;
  g->render(templatePath, graphName, title, title, vars.data(), static_cast<int>(vars.size()));
}

}  // namespace

// The Brier score of every source over time: at the AT= times and at up to 60 event times
// (evenly spread over the ordered event times) up to the last AT= time, without standard
// errors; drawn by the AUC plot's template (x time, y score, one line per source).
void PredictionStep::BrierCurve() const {
  using namespace pred_text;
  // Starts from the AT= times, whose last element is the largest because the request's times are
  // sorted.
  std::vector<double> grid(rq_.times);
  std::vector<double> events;
  for (std::size_t i = 0; i < time_.size(); ++i) {
    if (event_[i] != 0 && std::isfinite(time_[i]) && time_[i] <= rq_.times.back()) events.push_back(time_[i]);
  }
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  constexpr std::size_t kPoints = 60;
  // Integer division thins dense event times. With 120 distinct event times, step is 2 and every
  // second one is added (60 points). With 59 or fewer, step is 1 and all of them are used.
  const std::size_t step = std::max<std::size_t>(1, events.size() / kPoints);
  for (std::size_t k = 0; k < events.size(); k += step) grid.push_back(events[k]);
  // Merges the grid and removes duplicates, so an AT= time that is also an event time appears only
  // once.
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  ProcTable t("BrierCurve", kTitleBrierCurve);
  t.Text("Source", kLabelSource).Num("ID").Num("Time", kLabelTime).Num("Brier", kLabelBrier).GraphData();
  std::vector<double> sv(time_.size());
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    for (double u : grid) {
      Survival(sources_[k], u, sv);
      // Passing false means no standard errors are computed. Grid points whose score is not Ok are
      // dropped from the curve rather than shown as missing.
      const pred::BrierValue b = pred::BrierScore(*sums_, u, sv, false);
      if (b.status == pred::kPredOk) t.Row({sources_[k].label, static_cast<double>(k + 1), u, b.brier});
    }
  }
  t.Commit(part1_, print_);
  const std::string title = CatalogText(kTitleBrierCurve);
  const std::string ylabel = CatalogText(kLabelBrier);
  Render(std::string(part1_) + ".Graphics.AUCPlot", "BrierPlot", title,
         {host::GraphVar::Str("_YLABEL", ylabel), host::GraphVar::Str("_TITLE", title), host::GraphVar::Str("_XVAR", "Time"),
          host::GraphVar::Str("_YVAR", "Brier"), host::GraphVar::Str("_GROUP", "Source"), host::GraphVar::Str("_GROUPID", "ID"),
          host::GraphVar::Num("_VMIN", 0.0)});
}

// Observed against mean predicted risk of the calibration groups, one curve per source and
// time, drawn by the ROC plot's template (the unit square with its diagonal: perfect
// calibration).
void PredictionStep::CalibrationPlot(const GroupResults& r) const {
  using namespace pred_text;
  ProcTable t("CalibrationCurve", kTitleCalibrationPlot);
  // The x and y columns carry the names FN and TP while holding the mean predicted and observed
  // values.
  t.Text("Source", kLabelSource).Num("ID").Num("FN", kLabelPredicted).Num("TP", kLabelObserved).GraphData();
  // Counts curves: one per fitted source and time whose calibration is Ok. Skipped pairs therefore
  // leave no gaps in the ID values.
  double id = 0;
  for (std::size_t k = 1; k < sources_.size(); ++k) {
    for (std::size_t j = 0; j < rq_.times.size(); ++j) {
      const pred::Calibration& c = r.cal[k][j];
      if (c.status != pred::kPredOk) continue;
      id += 1;
      const std::string label = CatalogText(kLabelCurve, {sources_[k].label, Num(rq_.times[j])});
      for (const pred::CalibrationGroup& g : c.groups) {
        if (g.observedOk) t.Row({label, id, g.predicted, g.observed});
      }
    }
  }
  // With no curve at all, neither the table nor the graph is produced.
  if (id == 0) return;
  t.Commit(part1_, print_);
  const std::string title = CatalogText(kTitleCalibrationPlot);
  const std::string xlabel = CatalogText(kLabelPredicted);
  const std::string ylabel = CatalogText(kLabelObserved);
  Render(std::string(part1_) + ".Graphics.ROCPlot", "CalibrationPlot", title,
         {host::GraphVar::Str("_MainTitle", title), host::GraphVar::Str("_xName", xlabel), host::GraphVar::Str("_yName", ylabel)});
}

// Describes the OUT= columns. Source is character, with a length equal to the longest string cell
// in any collected row (BY cells included) and at least 8. It is followed by nine columns named in
// the same order as the values BrierTable appends after the BY cells.
std::vector<runtime::Variable> PredictionStep::OutVariables() const {
  std::vector<runtime::Variable> vars;
  runtime::Variable src;
  src.name = "Source";
  src.type = runtime::kCharacter;
  std::size_t width = 8;
  for (const auto& r : outRows_)
    for (const PredCell& c : r)
      if (std::holds_alternative<std::string>(c)) width = std::max(width, std::get<std::string>(c).size());
  src.length = static_cast<int>(width);
  vars.push_back(src);
  for (const char* n : {"Time", "Brier", "StdErr", "LowerCL", "UpperCL", "IPA", "Observed", "Expected", "OERatio"}) {
    runtime::Variable v;
    v.name = n;
    vars.push_back(v);
  }
  return vars;
}

}  // namespace kav::procs
