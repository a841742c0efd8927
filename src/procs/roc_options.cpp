// Option mapping: every evaluation option becomes its field of the option block; values are
// checked here so that the procedure only ever sees sensible ones.
#include "procs/roc_options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "roc/roc_methods.h"
#include "runtime/session.h"

namespace kav::procs {

namespace {

using runtime::OptionItem;
using runtime::OptionValue;
using runtime::StepError;
using Form = OptionItem::Form;

// Each option error ends the step at the item's own source position, so the message points at the
// offending option.
[[noreturn]] void Bad(const OptionItem& o, const std::string& what) {
  throw StepError(o.pos, what);
}

// A flag-form option (no `=value`) that needs a value fails here.
const OptionValue& ValueOf(const OptionItem& o) {
  if (!o.value) Bad(o, "the " + o.upper + " option needs a value (" + o.upper + "=value).");
  return *o.value;
}

double Number(const OptionItem& o) {
  const OptionValue& v = ValueOf(o);
  if (v.kind != OptionValue::Kind::Number) {
    Bad(o, "the " + o.upper + " option needs a number, not '" + v.text + "'.");
  }
  return v.number;
}

// Accepts only a whole number in [lo, hi]; 2.5, or 0 for NSAMPLES=, fails. %.17g prints the bounds
// in full, e.g. 10000000 and 9007199254740992. Since x is whole and bounded, the cast to int64 is
// exact.
std::int64_t Integer(const OptionItem& o, double lo, double hi) {
  const double x = Number(o);
  if (x != std::floor(x) || x < lo || x > hi) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "the %s option needs a whole number from %.17g to %.17g.",
                  o.upper.c_str(), lo, hi);
    Bad(o, buf);
  }
  return static_cast<std::int64_t>(x);
}

double Alpha(const OptionItem& o) {
  const double a = Number(o);
  // Written as a negated test so a NaN fails too, as do 0 and 1 themselves.
  if (!(a > 0 && a < 1)) Bad(o, "ALPHA= must lie strictly between 0 and 1.");
  return a;
}

// One time limit is shared by CONCORDANCE=UNO(TAU=) and ROCOPTIONS(TAU=). `timeLimit` starts at
// -1, so a first TAU= always passes, and repeating the same value passes. A different value fails,
// citing the line of the previous TAU= held in `seen`, which is updated on every accepted TAU=.
double Tau(const OptionItem& o, EvalOptions& e, runtime::SourcePos* seen) {
  const double t = Number(o);
  if (!(t > 0)) Bad(o, "TAU= must be a positive time.");
  if (e.info.timeLimit >= 0 && e.info.timeLimit != t) {
    throw StepError(o.pos, "two different time limits (TAU=) are given in one step; the first is "
                           "at line " + std::to_string(seen->line) + ".");
  }
  e.info.timeLimit = t;
  *seen = o.pos;
  return t;
}

// Up to 2**53 every whole number is exact as a double, so a seed checked against this bound
// converts to int64 without loss.
constexpr double kMaxSeed = 9007199254740992.0;  // 2**53

void Concordance(const OptionItem& o, EvalOptions& e, runtime::SourcePos* tauPos) {
  RocInfo& ri = e.info;
  // A bare CONCORDANCE asks for Harrell's estimator with no sub-options.
  if (o.form == Form::Flag) {
    ri.concType = kConcHarrell;
    return;
  }
  const OptionValue& v = ValueOf(o);
  if (v.upper == "HARRELL") {
    ri.concType = kConcHarrell;
    // HARRELL accepts only SE, DIFF and ALPHA=; UNO further down also accepts the sampling options
    // and TAU=.
    for (const OptionItem& s : o.items) {
      if (s.Is("SE")) {
        ri.concStdErr = 1;
      } else if (s.Is("DIFF")) {
        ri.concDiff = 1;
      } else if (s.Is("ALPHA")) {
        ri.concAlpha = Alpha(s);
      } else {
        Bad(s, "unknown option " + s.upper +
                   " in CONCORDANCE=HARRELL(...); valid: SE, DIFF, ALPHA=.");
      }
    }
  } else if (v.upper == "UNO") {
    ri.concType = kConcUno;
    for (const OptionItem& s : o.items) {
      if (s.Is("SE")) {
        ri.concStdErr = 1;
      } else if (s.Is("DIFF")) {
        ri.concDiff = 1;
      } else if (s.Is("SEED")) {
        ri.concSeed = Integer(s, 0, kMaxSeed);
      } else if (s.Is("NSAMPLES")) {
        ri.concSamples = static_cast<std::int32_t>(Integer(s, 1, 1e7));
      } else if (s.Is("ALPHA")) {
        ri.concAlpha = Alpha(s);
      } else if (s.Is("SYSTEMATIC")) {
        ri.concOption = 1;
      } else if (s.Is("TAU")) {
        Tau(s, e, tauPos);
      } else {
        Bad(s, "unknown option " + s.upper +
                   " in CONCORDANCE=UNO(...); valid: SE, DIFF, SEED=, NSAMPLES=, ALPHA=, "
                   "SYSTEMATIC, TAU=.");
      }
    }
  } else {
    Bad(o, "CONCORDANCE= must be HARRELL or UNO, not '" + v.text + "'.");
  }
}

// Accepts AT=(t1 t2 ...), a single AT=t, or a bare value that follows AT=t. Each time must be a
// number of at least 0; the negated test also rejects NaN. An error points at the value's own
// position.
void Times(const OptionItem& o, EvalOptions& e) {
  std::vector<OptionValue> values;
  if (o.form == Form::AssignList) {
    values = o.ListValues();
  } else if (o.form == Form::Value) {
    values.push_back(*o.value);  // a further time of AT=t1 t2 ...
  } else {
    values.push_back(ValueOf(o));
  }
  for (const OptionValue& v : values) {
    if (v.kind != OptionValue::Kind::Number || !(v.number >= 0)) {
      throw StepError(v.pos, "AT= needs non-negative times, not '" + v.text + "'.");
    }
    e.timeValues.push_back(v.number);
  }
}

// A quoted value is a file path, as for DATA=: the quotes stay so that the output service
// resolves it as a path, not as lib.name.
std::unique_ptr<OutputName> Output(const OptionItem& o) {
  const OptionValue& v = ValueOf(o);
  // A quoted value keeps its quotes, so a quoted file name reaches the output service as a path;
  // an unquoted name passes as written.
  const std::string name = v.kind == OptionValue::Kind::String ? "'" + v.text + "'" : v.text;
  return std::make_unique<OutputName>(OutputName{name, v.pos});
}

void RocOptions(const OptionItem& o, EvalOptions& e, runtime::SourcePos* tauPos) {
  RocInfo& ri = e.info;
  // Set even for an empty ROCOPTIONS(); MapEvalOptions uses it to decide on a default method.
  e.anyRocOption = true;
  // AT=1 2 3 arrives as AT=1 followed by the bare values 2 and 3. `continue` skips the reset
  // below, so the flag holds across them, while any other option clears it: AT=1 CL 2 rejects the
  // 2.
  bool afterAt = false;  // bare values after AT=t belong to AT
  const OptionItem* timeTiesAt = nullptr;
  for (const OptionItem& s : o.items) {
    if (s.form == Form::Value) {
      if (!afterAt) Bad(s, "a value '" + s.value->text + "' stands alone in ROCOPTIONS(...).");
      Times(s, e);
      continue;
    }
    afterAt = s.Is("AT") && s.form == Form::Assign;
    if (s.Is("METHOD")) {
      // The methods and their keywords are the method table's (roc/roc_methods.h).
      const RocMethod* m = FindRocMethodByKeyword(ValueOf(s).upper);
      if (m == nullptr) {
        Bad(s, "METHOD= must be " + RocMethodKeywords() + ", not '" + ValueOf(s).text + "'.");
      }
      ri.method = m->code;
    } else if (s.Is("AT")) {
      Times(s, e);
    } else if (s.Is("LABEL")) {
      e.timesLabel = ValueOf(s).text;
    } else if (s.Is("AUC")) {
      ri.aucTable = 1;
    } else if (s.Is("AUCDIFF")) {
      ri.aucDiffTable = 1;
    } else if (s.Is("IAUC")) {
      ri.iaucTable = 1;
    } else if (s.Is("CL")) {
      ri.rocStdErr = 1;
    } else if (s.Is("SEED")) {
      ri.rocSeed = Integer(s, 0, kMaxSeed);
    } else if (s.Is("NSAMPLES")) {
      ri.rocSamples = static_cast<std::int32_t>(Integer(s, 1, 1e7));
    } else if (s.Is("ALPHA")) {
      ri.rocAlpha = Alpha(s);
    } else if (s.Is("SYSTEMATIC")) {
      ri.rocOption = 1;
    } else if (s.Is("SPAN")) {
      const double span = Number(s);
      if (!(span > 0 && span < 1)) Bad(s, "SPAN= must lie strictly between 0 and 1.");
      ri.span = span;
    } else if (s.Is("ONESIDED")) {
      ri.hlpOption = 1;
    } else if (s.Is("CONTROLS")) {
      // Competing risks: 1 or EVENTFREE, controls free of any event at t; 2 or NOEVENT,
      // controls without the event of interest by t (a competing event before t included).
      const OptionValue& v = ValueOf(s);
      if (v.upper == "1" || v.upper == "EVENTFREE") {
        ri.controls = kControlsEventFree;
      } else if (v.upper == "2" || v.upper == "NOEVENT") {
        ri.controls = kControlsNoEventOfInterest;
      } else {
        Bad(s, "CONTROLS= must be 1 (EVENTFREE) or 2 (NOEVENT), not '" + v.text + "'.");
      }
    } else if (s.Is("TIMETIES")) {
      // The IPCW estimators' tie convention: INCLUSIVE (a failure at t is a case at t) or
      // STRICT (neither case nor control; failures leave the censoring risk set first).
      const OptionValue& v = ValueOf(s);
      if (v.upper == "INCLUSIVE") {
        ri.timeTies = kTimeTiesInclusive;
      } else if (v.upper == "STRICT") {
        ri.timeTies = kTimeTiesStrict;
      } else {
        Bad(s, "TIMETIES= must be INCLUSIVE or STRICT, not '" + v.text + "'.");
      }
      // Kept for the check after the loop, because METHOD= may come after TIMETIES= in the list.
      timeTiesAt = &s;
    } else if (s.Is("TAU")) {
      Tau(s, e, tauPos);
    } else if (s.Is("OUTROC")) {
      e.outRoc = Output(s);
    } else if (s.Is("OUTAUC")) {
      e.outAuc = Output(s);
    } else {
      Bad(s, "unknown option " + s.upper +
                 " in ROCOPTIONS(...); valid: METHOD=, AT=, LABEL=, AUC, AUCDIFF, IAUC, CL, "
                 "SEED=, NSAMPLES=, ALPHA=, SYSTEMATIC, SPAN=, ONESIDED, TAU=, CONTROLS=, TIMETIES=, OUTROC=, OUTAUC=.");
    }
  }
  // The tie convention is a property of the IPCW estimators; another method has its own.
  if (timeTiesAt != nullptr && ri.timeTies == kTimeTiesStrict && ri.method != kRocNone && ri.method != kRocIpcw) {
    // STRICT passes with no method or with METHOD=IPCW, and any other method rejects it; INCLUSIVE
    // is never rejected. With no method here, MapEvalOptions may later choose IPCW.
    Bad(*timeTiesAt, "TIMETIES=STRICT applies to METHOD=IPCW only; METHOD=" +
                         std::string(FindRocMethod(ri.method) != nullptr ? FindRocMethod(ri.method)->keyword : "?") +
                         " has no tie convention to choose.");
  }
}

// A plot's presentation option (axis ranges and titles; for the AUC plots also the time unit
// and the y axis); false when `s` is none of them. `timeAxis`: the x axis shows time.
bool PlotStyle(const OptionItem& s, bool timeAxis, runtime::PlotOptions& p) {
  // XLABEL= and YLABEL= take only a quoted string.
  const auto text = [&] {
    const OptionValue& v = ValueOf(s);
    if (v.kind != OptionValue::Kind::String) {
      Bad(s, "the " + s.upper + " option needs a quoted text, e.g. " + s.upper + "='Months'.");
    }
    return v.text;
  };
  if (s.Is("XMIN")) p.xMin = Number(s);
  else if (s.Is("XMAX")) p.xMax = Number(s);
  else if (s.Is("YMIN")) p.yMin = Number(s);
  else if (s.Is("YMAX")) p.yMax = Number(s);
  else if (s.Is("XLABEL")) p.xLabel = text();
  else if (s.Is("YLABEL")) p.yLabel = text();
  else if (timeAxis && s.Is("TIMESCALE")) {
    // Times in days shown in a larger unit, or divided by a given number.
    static const std::pair<const char*, double> kUnits[] = {
        {"DAYS", 1}, {"WEEKS", 7}, {"MONTHS", 30.4375}, {"YEARS", 365.25}};
    const OptionValue& v = ValueOf(s);
    // Both values are reset so a later TIMESCALE= replaces an earlier one. A number sets only the
    // divisor; a unit keyword sets both, lowercased: MONTHS gives divisor 30.4375 and unit
    // "months". An unknown keyword leaves the divisor at 0 and fails below, as does a non-positive
    // or infinite number.
    p.timeUnit.clear();
    p.timeDivisor = 0;
    if (v.kind == OptionValue::Kind::Number) {
      p.timeDivisor = v.number;
    } else {
      for (const auto& [unit, days] : kUnits) {
        if (v.upper == unit) {
          p.timeDivisor = days;
          p.timeUnit = v.upper;
          for (char& c : p.timeUnit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
    }
    if (!(p.timeDivisor > 0) || !std::isfinite(p.timeDivisor)) {
      Bad(s, "TIMESCALE= must be DAYS, WEEKS, MONTHS, YEARS (times in days) or a positive "
             "number to divide the times by, not '" + v.text + "'.");
    }
  } else if (timeAxis && s.Is("YAXIS")) {
    const OptionValue& v = ValueOf(s);
    // FIT and FULL are the only accepted values; anything else ends the step.
    if (v.upper == "FIT") p.fullYAxis = false;
    else if (v.upper == "FULL") p.fullYAxis = true;
    else Bad(s, "YAXIS= must be FIT (fitted to the curves) or FULL (the whole range), not '" + v.text + "'.");
  } else {
    // An unrecognised option is left to the caller, which reports it with its own list of valid
    // options.
    return false;
  }
  return true;
}

void CheckRange(const OptionItem& at, const char* axis, const std::optional<double>& lo,
                const std::optional<double>& hi) {
  // Checked only when both bounds are given; XMIN=5 XMAX=5 fails, a lone XMIN= is never checked.
  if (lo && hi && !(*lo < *hi)) {
    Bad(at, std::string("the ") + axis + "MIN= value must lie below the " + axis + "MAX= value.");
  }
}

void PlotRequest(const std::string& name, const std::vector<OptionItem>& sub,
                 const OptionItem& at, EvalOptions& e) {
  RocInfo& ri = e.info;
  runtime::PlotOptions style;
  if (name == "ROC") {
    ri.rocFlags |= kRocFlagCurves;
    for (const OptionItem& s : sub) {
      // SINGLE and PANEL both set `curveOption`, so the later one wins; PANEL2 only adds its flag.
      if (s.Is("PANEL2")) ri.rocFlags |= kRocFlagPanel2;
      else if (s.Is("SINGLE")) ri.curveOption = 1;
      else if (s.Is("PANEL")) ri.curveOption = 0;
      else if (!PlotStyle(s, false, style)) {
        Bad(s, "unknown ROC plot option " + s.upper +
                   "; valid: PANEL, PANEL2, SINGLE, XMIN=, XMAX=, YMIN=, YMAX=, XLABEL=, YLABEL=.");
      }
    }
  } else if (name == "AUC" || name == "AUCDIFF") {
    ri.rocFlags |= name == "AUC" ? kRocFlagAucGraph : kRocFlagAucDiffGraph;
    for (const OptionItem& s : sub) {
      if (!PlotStyle(s, true, style)) {
        Bad(s, "unknown " + name + " plot option " + s.upper +
                   "; valid: XMIN=, XMAX=, YMIN=, YMAX=, XLABEL=, YLABEL=, TIMESCALE=, YAXIS=.");
      }
    }
  } else if (name == "NONE") {
    // NONE clears every plot flag set so far, including those of earlier plots in the same PLOTS=:
    // (ROC NONE) draws nothing, while (NONE AUC) keeps AUC. Styles already stored in `plotOptions`
    // remain.
    ri.rocFlags = 0;
  } else {
    Bad(at, "unknown plot " + name + "; valid: AUC, AUCDIFF, ROC, NONE.");
  }
  if (name == "NONE" && !sub.empty()) Bad(at, "the " + name + " plot takes no options.");
  CheckRange(at, "X", style.xMin, style.xMax);
  CheckRange(at, "Y", style.yMin, style.yMax);
  if (name == "ROC") {
    // One ROC style serves both the single-curve and the panel layouts.
    e.plotOptions["ROCPlot"] = style;
    e.plotOptions["ROCPanel"] = style;
  } else if (name == "AUC") {
    e.plotOptions["AUCPlot"] = style;
  } else if (name == "AUCDIFF") {
    e.plotOptions["AUCDiffPlot"] = style;
  }
}

void Plots(const OptionItem& o, EvalOptions& e) {
  e.anyRocOption = true;
  if (o.form == Form::AssignList) {
    for (const OptionItem& s : o.items) {
      // A list item that carries a value is named by that value, otherwise by its own keyword.
      const std::string name = s.value ? s.value->upper : s.upper;
      PlotRequest(name, s.items, s, e);
    }
  } else {
    PlotRequest(ValueOf(o).upper, o.items, o, e);
  }
}

}  // namespace

std::unique_ptr<EvalOptions> MapEvalOptions(const std::vector<OptionItem>& options,
                                            const std::string& procName,
                                            const std::string& ownOptions,
                                            const OtherOption& other) {
  auto e = std::make_unique<EvalOptions>();
  RocInfo& ri = e->info;
  // -1 marks "no TAU= yet" for Tau; both ALPHA= defaults are 0.05.
  ri.timeLimit = -1;
  ri.concAlpha = 0.05;
  ri.rocAlpha = 0.05;
  runtime::SourcePos tauPos;
  for (const OptionItem& o : options) {
    if (o.Is("CONCORDANCE")) {
      Concordance(o, *e, &tauPos);
    } else if (o.Is("ROCOPTIONS")) {
      RocOptions(o, *e, &tauPos);
    } else if (o.Is("PLOTS") || o.Is("PLOT")) {
      Plots(o, *e);
    } else if (o.Is("NOPRINT")) {
      e->noPrint = true;
    } else if (o.Is("NOTABLES")) {
      e->noTables = true;
    } else if (!other || !other(o)) {
      throw StepError(o.pos, "unknown option " + o.upper + " in PROC " + procName +
                                 "; valid: DATA=, " + (ownOptions.empty() ? "" : ownOptions + ", ") +
                                 "CONCORDANCE=, ROCOPTIONS(...), PLOTS=, NOPRINT, NOTABLES.");
    }
  }
  // Other ROC options without METHOD= ask for the IPCW estimator.
  if (ri.method == kRocNone && e->anyRocOption &&
      (ri.rocFlags != 0 || ri.aucTable != 0 || ri.aucDiffTable != 0 || ri.iaucTable != 0 ||
       ri.rocStdErr != 0)) {
    // ROCOPTIONS(AUC) or a PLOTS= request without METHOD= gets IPCW, while ROCOPTIONS with only
    // SEED= or LABEL= leaves no method. PLOTS=NONE clears every plot flag, so by itself it does
    // not ask for IPCW.
    ri.method = kRocIpcw;
  }
  // Output data sets or AT= times also ask for the IPCW estimator when no method was chosen.
  if (ri.method == kRocNone && (e->outAuc || e->outRoc || !e->timeValues.empty())) ri.method = kRocIpcw;
  if (!e->timeValues.empty() || !e->timesLabel.empty()) {
    // The times block points into this heap-allocated option block's own vector and string. No
    // time is added after this, so the pointers stay valid for as long as the block lives. LABEL=
    // without AT= gives count 0 and a null values pointer.
    e->times.count = static_cast<std::int32_t>(e->timeValues.size());
    e->times.values = e->timeValues.empty() ? nullptr : e->timeValues.data();
    e->times.label = e->timesLabel.empty() ? nullptr : e->timesLabel.c_str();
    ri.times = &e->times;
  }
  // Non-owning pointers to the output names owned by the returned block.
  if (e->outAuc) ri.aucOut = e->outAuc.get();
  if (e->outRoc) ri.curveOut = e->outRoc.get();
  return e;
}

}  // namespace kav::procs
