// The output of a ROC/AUC request: the "AUC", "AUCDiff", "IAUC" and "ROCCurve" tables, the AUC
// and ROC graphs through the host graph service, and the AUC and ROC output data sets, which
// are created once per step and receive one block of rows per BY group.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/graph.h"
#include "host/output.h"
#include "host/report.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"
#include "roc/auc.h"
#include "roc/auc_work.h"
#include "roc/competing.h"
#include "tables/table_builder.h"

namespace kav {

namespace {

using host::GraphVar;
using host::ReportText;
using host::RvxAttr;

// The text of a catalog-1054 message, with %1 replaced by arg when given.
std::string Text(int number, const std::string& arg = std::string()) {
  // Looks up message number of catalog 1054 into a 512-byte buffer; the clamp keeps a negative
  // return from giving a negative size and a length past the buffer from reading beyond it, so a
  // failed lookup yields an empty string.
  char buf[512];
  const int len = host::xpmstr(buf, sizeof buf, host::kProcCatalog, number);
  std::string s(buf, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof buf))));
  // Only the first %1 is replaced; a message without one comes back unchanged and arg is dropped.
  if (auto at = s.find("%1"); at != std::string::npos) s.replace(at, 2, arg);
  return s;
}

std::string G(double v) {
  char buf[64];
  // %g keeps six significant digits and drops trailing zeros, so a confidence level that
  // floating-point arithmetic leaves a hair off 95 still prints as "95".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The size is passed explicitly, so the report text takes exactly the string's bytes without
// relying on a terminator.
ReportText* Rt(const std::string& s) { return host::rvxtxt(s.data(), static_cast<int>(s.size())); }

// A null text, a null byte pointer or a non-positive length from textOf all give an empty string,
// so callers can treat a missing path prefix as empty.
std::string TextOfReport(ReportText* t) {
  if (t == nullptr) return {};
  const char* bytes = nullptr;
  const int len = host::Ops().report->textOf(t, &bytes);
  return bytes != nullptr && len > 0 ? std::string(bytes, static_cast<std::size_t>(len)) : std::string();
}

// The output path as a report text, the builder's prefix and the name joined with a dot.
ReportText* Path(TableBuilder* tb, const char* name) {
  return host::rvxtxts("%k.%k", -1, tb->pathPrefix, host::rvxtxt(name));
}

// The same path as a plain string for graph templates; an empty prefix gives the bare name, with
// no leading dot.
std::string PathText(TableBuilder* tb, const char* name) {
  std::string prefix = TextOfReport(tb->pathPrefix);
  return prefix.empty() ? std::string(name) : prefix + "." + name;
}

// Fills a fixed-width field: blank-padded on the right and cut at width, with no terminator
// written; with width 6, "Model" becomes "Model " and "LongerName" becomes "Longer".
void PutName(char* field, int width, const std::string& name) {
  std::memset(field, ' ', static_cast<std::size_t>(width));
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), static_cast<std::size_t>(width)));
}

// Falls back to "Time" when there is no time variable or it has no name.
std::string TimeName(const AnalysisData* ad) {
  const host::VarDesc* t = ad->timeVar;
  return t != nullptr && t->name != nullptr ? std::string(t->name, static_cast<std::size_t>(t->nameLen))
                                            : std::string("Time");
}

// A double column with the time variable's format.
void AddTimeColumn(TableBuilder* tb, const AnalysisData* ad, double* buffer, const char* name) {
  std::vector<RvxAttr> a;
  // The label is the time variable's name (or "Time"), while name is the fixed column name that
  // rows and graphs refer to.
  a.push_back(RvxAttr::Int(host::kRvxAttrColumnType, host::kRvxColDouble));
  a.push_back(RvxAttr::Buffer(host::kRvxAttrBuffer, buffer));
  const std::string label = TimeName(ad);
  a.push_back(RvxAttr::Chars(host::kRvxAttrLabel, label.data(), static_cast<std::int64_t>(label.size())));
  a.push_back(RvxAttr::Chars(host::kRvxAttrName, name));
  const host::VarDesc* t = ad->timeVar;
  // Format attributes are added only when the time variable carries a format; a width or decimal
  // count of 0 is left unset.
  if (t != nullptr && t->hasFormat != 0 && t->format != nullptr && t->formatLen > 0) {
    a.push_back(RvxAttr::Chars(host::kRvxAttrFormat, t->format, t->formatLen));
    if (t->fmtWidth > 0) a.push_back(RvxAttr::Int(host::kRvxAttrFormatWidth, t->fmtWidth));
    if (t->fmtDecimals > 0) a.push_back(RvxAttr::Int(host::kRvxAttrFormatDecimals, t->fmtDecimals));
  }
  const int rc = host::wobmth(tb->table, nullptr, host::kRvxAddColumn, static_cast<int>(a.size()),
                              a.data());
  if (rc < 0) zrvxexit(rc);  // report methods fail with a negative status
}

// With alpha 0.05 this gives 95.
double ConfidenceLevel(const AucWork* w) { return (1.0 - w->alpha) * 100.0; }

// Renders a graph when the host has a graph service.
void Render(const std::string& templatePath, const char* graphName, const std::string& description,
            const std::string& label, const std::vector<GraphVar>& vars) {
  const host::GraphOps* g = host::Ops().graph;
  if (g == nullptr || g->render == nullptr) return;
  g->render(templatePath, graphName, description, label, vars.data(), static_cast<int>(vars.size()));
}

// The notes under a table that name the tie convention when it is the strict one and, under
// competing risks, the event of interest, the controls and, with standard errors, where they
// come from.
void AddCompetingNotes(TableBuilder* tb, const AucWork* w, bool se) {
  // Notes come in a fixed order: the strict-tie note, then the competing-risk note, then the
  // standard-error note only when standard errors are shown.
  if (w->strict) zrsktblAddNote(tb, Rt(Text(715)));
  if (!w->competing) return;
  zrsktblAddNote(tb, Rt(CompetingNote(w)));
  if (se) zrsktblAddNote(tb, Rt(Text(707)));
}

}  // namespace

// ---- AUC tables -------------------------------------------------------------------------------

int PrepareAUCData(ProcContext* ctx, AucWork* w) {
  AnalysisData* ad = ctx->analysisData;
  // Returns 1 when there is nothing to tabulate; PlotAUC takes a nonzero return as "no graph",
  // whereas a missing table builder returns 0.
  if (ad == nullptr || w->times.empty() || w->S == 0) return 1;
  TableBuilder* tb = ad->tableBuilder;
  // NOTABLES suppresses the listed table, not the data of a requested graph (which is routed
  // as graph data only and never listed).
  if (tb == nullptr || (ctx->noTables != 0 && w->plot == 0)) return 0;
  // Whether the slots hold standard errors decides both the extra columns here and the limits in
  // each row.
  const bool se = HasStdErrors(w);
  zrsktblSetUpTable(tb, nullptr, nullptr, 123, "AUC", 0);
  zrsktblSetContentsLabel(tb, host::rvxmsg(host::kProcCatalog, 117));
  // The columns are bound to these locals by address; each zrsktblPut takes the row from whatever
  // they hold at that moment, so they must stay alive until the table is closed.
  double est = 0, time = 0, stdErr = 0, upper = 0, lower = 0;
  std::int32_t id = 0;
  // A label width of 0 still gives a one-character column; the buffer keeps one byte beyond the
  // field.
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  std::vector<char> source(static_cast<std::size_t>(width) + 1);
  zrsktblAddColumnD(tb, &est, 163, "Estimate");
  AddTimeColumn(tb, ad, &time, "Time");
  if (se) {
    zrsktblAddColumnD(tb, &stdErr, 165, "StdErr");
    zrsktblAddColumnD(tb, &lower, 167, "Lower");
    zrsktblAddColumnD(tb, &upper, 166, "Upper");
    // The alpha key carries the confidence level as text, e.g. "95".
    zrsktblAddDynamicSkey(tb, "alpha", Rt(G(ConfidenceLevel(w))));
  }
  const std::string idLabel = Text(125);
  zrsktblAddColumnIG(tb, &id, idLabel.data(), static_cast<int>(idLabel.size()), "ID", nullptr);
  zrsktblAddColumnS(tb, width, source.data(), 172, "Source", nullptr);
  zrsktblInit(tb);
  // The last argument is 1 exactly when a plot was requested, matching the NOTABLES test above.
  zrsktblOutG(tb, nullptr, Path(tb, "AUC"), static_cast<std::int16_t>(w->plot != 0 ? 1 : 0));
  // Rows run by source and then by time; ID is the 1-based source number.
  for (std::int32_t k = 0; k < w->S; ++k) {
    id = k + 1;
    PutName(source.data(), width, SourceName(ad, k));
    for (const TimePoint& tp : w->times) {
      const double* slot = tp.slot + 3 * k;
      est = slot[0];
      time = tp.time;
      // Each source owns three slot entries per time point: [0] the estimate and [2] the standard
      // error.
      stdErr = se ? slot[2] : MissingValue();
      const bool limits = se && !IsMissing(est) && !IsMissing(stdErr);
      // Limits are clipped to [0, 1]: est 0.95, z 1.96 and stdErr 0.04 give 1.0284 clipped to 1
      // and a lower limit of 0.8716.
      upper = limits ? std::min(1.0, est + w->z * stdErr) : MissingValue();
      lower = limits ? std::max(0.0, est - w->z * stdErr) : MissingValue();
      zrsktblPut(tb);
    }
  }
  AddCompetingNotes(tb, w, se);
  zrsktblClose(tb);
  return 0;
}

int PrepareAUCDiffData(ProcContext* ctx, AucWork* w) {
  AnalysisData* ad = ctx->analysisData;
  // Differences need at least two sources.
  if (ad == nullptr || w->times.empty() || w->S < 2) return 1;
  TableBuilder* tb = ad->tableBuilder;
  // NOTABLES suppresses the listed table, not the data of a requested graph (which is routed
  // as graph data only and never listed).
  if (tb == nullptr || (ctx->noTables != 0 && w->plot == 0)) return 0;
  const bool se = HasStdErrors(w);
  // The title is message 119 with message 123 put in place of %1.
  zrsktblSetUpTable(tb, Rt(Text(119, Text(123))), nullptr, 0, "AUCDiff", 0);
  zrsktblSetContentsLabel(tb, host::rvxmsg(host::kProcCatalog, 122));
  double est = 0, time = 0, stdErr = 0, upper = 0, lower = 0, chi = 0, prob = 0;
  // The influence-function standard errors of the differences come with the Wald test.
  const bool test = se && w->competing;
  std::int32_t id = 0;
  const int sw = std::max<std::int32_t>(ad->labelWidth, 1);
  // Room for two names of sw characters, " - " and a trailing blank, plus one spare: sw 8 gives
  // 21; the cap of 256 makes PutName cut longer pairs.
  const int width = std::min(2 * sw + 5, 256);
  std::vector<char> pair(static_cast<std::size_t>(width) + 1);
  zrsktblAddColumnD(tb, &est, 164, "Estimate");
  AddTimeColumn(tb, ad, &time, "Time");
  if (se) {
    zrsktblAddColumnD(tb, &stdErr, 165, "StdErr");
    zrsktblAddColumnD(tb, &lower, 167, "Lower");
    zrsktblAddColumnD(tb, &upper, 166, "Upper");
    zrsktblAddDynamicSkey(tb, "alpha", Rt(G(ConfidenceLevel(w))));
  }
  if (test) {
    zrsktblAddColumnD(tb, &chi, 173, "ChiSq");
    zrsktblAddColumnD(tb, &prob, 174, "ProbChiSq");
  }
  const std::string idLabel = Text(177);
  zrsktblAddColumnIG(tb, &id, idLabel.data(), static_cast<int>(idLabel.size()), "ID", nullptr);
  zrsktblAddColumnS(tb, width, pair.data(), 176, "Pair", nullptr);
  zrsktblInit(tb);
  zrsktblOutG(tb, nullptr, Path(tb, "AUC"), static_cast<std::int16_t>(w->plot != 0 ? 1 : 0));
  // IDs number the pairs i < j in order: with 3 sources (1,2) is 1, (1,3) is 2 and (2,3) is 3.
  id = 0;
  for (std::int32_t i = 0; i < w->S; ++i) {
    for (std::int32_t j = i + 1; j < w->S; ++j) {
      ++id;
      std::string a = SourceName(ad, i), b = SourceName(ad, j);
      // Padding (or cutting) each name to sw keeps the " - " in the same column on every row.
      a.resize(static_cast<std::size_t>(sw), ' ');
      b.resize(static_cast<std::size_t>(sw), ' ');
      PutName(pair.data(), width, a + " - " + b + " ");
      for (const TimePoint& tp : w->times) {
        // Time points without pair arrays give no row, so a pair can have fewer rows than there
        // are times.
        if (tp.pairs == nullptr) continue;
        const double* e = tp.pairs + 3 * PairIndex(i, j);
        est = e[0];
        time = tp.time;
        stdErr = se ? e[2] : MissingValue();
        const bool limits = se && !IsMissing(est) && !IsMissing(stdErr);
        // Unlike the AUC table, these limits are not clipped, since a difference of AUCs can be
        // negative.
        upper = limits ? est + w->z * stdErr : MissingValue();
        lower = limits ? est - w->z * stdErr : MissingValue();
        if (test) {
          // Wald chi-square on 1 degree of freedom; missing without a positive standard error.
          const bool ok = limits && stdErr > 0;
          // For example est 0.1 and stdErr 0.05 give chi 4.
          chi = ok ? (est / stdErr) * (est / stdErr) : MissingValue();
          prob = ok ? zpgx2(1.0, chi) : MissingValue();
        }
        zrsktblPut(tb);
      }
    }
  }
  AddCompetingNotes(tb, w, se);
  zrsktblClose(tb);
  return 0;
}

void PrintIAUC(ProcContext* ctx, AucWork* w) {
  AnalysisData* ad = ctx->analysisData;
  // Unlike the AUC tables, IAUC is dropped under NOPRINT or NOTABLES whatever the plot request.
  if (ad == nullptr || ctx->noPrint != 0 || ctx->noTables != 0 || ad->tableBuilder == nullptr) return;
  TableBuilder* tb = ad->tableBuilder;
  // The Limit column appears only when a time limit below kNoTimeLimit was set.
  const bool showLimit = w->limit < kNoTimeLimit;
  zrsktblSetUpTable(tb, Rt(Text(124, Text(123))), nullptr, 0, "IAUC", 0);
  zrsktblSetContentsLabel(tb, host::rvxtxt("Integrated AUC(t)"));
  double est = 0, limit = w->limit;
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  std::vector<char> source(static_cast<std::size_t>(width) + 1);
  zrsktblAddColumnD(tb, &est, 180, "Estimate");
  if (showLimit) zrsktblAddColumnD(tb, &limit, 178, "Limit");
  zrsktblAddColumnS(tb, width, source.data(), 172, "Source", nullptr);
  zrsktblInit(tb);
  zrsktblOut(tb, nullptr, Path(tb, "IAUC"));
  // One entry per block; each time point's AUC goes to the last block it covers, so time points
  // covering blocks up to 3 and 7 fill entries 2 and 6, and the rest stay missing.
  std::vector<double> aucOfBlock(static_cast<std::size_t>(w->view->blocks));
  for (std::int32_t k = 0; k < w->S; ++k) {
    // Refilled for every source so that one source's AUCs never carry over into the next.
    std::fill(aucOfBlock.begin(), aucOfBlock.end(), MissingValue());
    for (const TimePoint& tp : w->times) {
      // A time point that covers no block has no entry to fill and is left out.
      if (tp.blocksUpTo > 0) aucOfBlock[static_cast<std::size_t>(tp.blocksUpTo - 1)] = tp.slot[3 * k];
    }
    // Under competing risks the integration goes through CompetingIAUC instead of ComputeIAUC.
    est = w->competing ? CompetingIAUC(*w->view, aucOfBlock, w->limit) : ComputeIAUC(*w->view, aucOfBlock, w->limit);
    PutName(source.data(), width, SourceName(ad, k));
    zrsktblPut(tb);
  }
  AddCompetingNotes(tb, w, false);
  zrsktblClose(tb);
}

// ---- AUC graph --------------------------------------------------------------------------------

void PlotAUC(ProcContext* ctx, AucWork* w) {
  // NOPRINT suppresses both the table and the graph, since the table is built only from here.
  if (ctx->noPrint != 0) return;
  AnalysisData* ad = ctx->analysisData;
  if (ad == nullptr || ad->tableBuilder == nullptr) return;
  TableBuilder* tb = ad->tableBuilder;
  const bool diff = w->diff != 0;
  const std::string templatePath = PathText(tb, "Graphics.AUCPlot");
  const std::string description = Text(118);
  // The table is prepared first and the graph rendered afterwards; a nonzero return (no data,
  // times or sources) skips the graph.
  const int rc = diff ? PrepareAUCDiffData(ctx, w) : PrepareAUCData(ctx, w);
  if (rc != 0) return;
  const bool cl = HasStdErrors(w);
  const std::string ylabel = diff ? Text(164) : Text(111);
  const std::string title = diff ? Text(119, Text(123)) : Text(123);
  const std::string second = Text(108, G(ConfidenceLevel(w)));
  // The footnote names the influence-function source under competing risks, otherwise the number
  // of resampling samples.
  const std::string foot = w->competing ? Text(707) : Text(109, std::to_string(w->samples));
  std::vector<GraphVar> vars;
  vars.push_back(GraphVar::Str("_YLABEL", ylabel));
  vars.push_back(GraphVar::Str("_TITLE", title));
  vars.push_back(GraphVar::Str("_XVAR", "Time"));
  vars.push_back(GraphVar::Str("_YVAR", "Estimate"));
  vars.push_back(GraphVar::Str("_GROUP", diff ? "Pair" : "Source"));
  vars.push_back(GraphVar::Str("_GROUPID", "ID"));
  // The confidence band and its titles are passed only when standard errors exist.
  if (cl) {
    vars.push_back(GraphVar::Int("_PLOTCL", 1));
    vars.push_back(GraphVar::Str("_UPPERC", "Upper"));
    vars.push_back(GraphVar::Str("_LOWERC", "Lower"));
    vars.push_back(GraphVar::Str("_SECONDTITLE", second));
    vars.push_back(GraphVar::Str("_FOOT", foot));
  }
  // The y axis starts at -1 for differences and 0 for AUCs; the reference line marks no difference
  // (0) or chance (0.5).
  vars.push_back(GraphVar::Num("_VMIN", diff ? -1.0 : 0.0));
  vars.push_back(GraphVar::Num("_REFLINE", diff ? 0.0 : 0.5));
  Render(templatePath, diff ? "AUCDiffPlot" : "AUCPlot", description, diff ? Text(120) : Text(118),
         vars);
}

// ---- ROC curves -------------------------------------------------------------------------------

namespace {

// The two layouts of the "ROCCurve" table: one time point (FN, TP, At), or several side by side
// (FN1, TP1, At1, FN2, ...) for a panel.
enum class CurveLayout : std::uint8_t { kOneTime, kSideBySide };

// The "ROCCurve" table of the time points first..last (1-based positions) in a layout.
int PrepareTROCData(ProcContext* ctx, AucWork* w, CurveLayout layout, std::size_t first, std::size_t last,
                    const std::string& title, const std::string& label) {
  (void)label;
  AnalysisData* ad = ctx->analysisData;
  // first and last are 1-based positions into the time points; a range outside them yields 1 and
  // no table.
  if (ad == nullptr || w->times.empty() || w->S == 0 || first < 1 || last > w->times.size()) return 1;
  TableBuilder* tb = ad->tableBuilder;
  if (tb == nullptr) return 1;
  // One column group for the one-time layout, otherwise one per time point of the panel.
  const std::size_t count = layout == CurveLayout::kOneTime ? 1 : last - first + 1;
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  // The At column is at least 5 wide and widens to the longest %g time shown, e.g. 123.456 makes
  // it 7.
  std::size_t atWidth = 5;
  for (std::size_t i = first; i <= (layout == CurveLayout::kOneTime ? first : last); ++i) {
    atWidth = std::max(atWidth, G(w->times[i - 1].time).size());
  }
  std::vector<char> source(static_cast<std::size_t>(width) + 1);
  // One At buffer per column group, each with a spare byte.
  std::vector<std::vector<char>> at(count, std::vector<char>(atWidth + 1));
  std::vector<double> fn(count), tp(count);
  double cutoff = 0;
  std::int32_t id = 0;
  zrsktblSetUpTable(tb, Rt(title), nullptr, 0, "ROCCurve", 0);
  zrsktblAddColumnS(tb, width, source.data(), 172, "Source", nullptr);
  const std::string idLabel = Text(125);
  zrsktblAddColumnIG(tb, &id, idLabel.data(), static_cast<int>(idLabel.size()), "ID", nullptr);
  const std::string cutLabel = Text(127);
  zrsktblAddColumnDG(tb, &cutoff, cutLabel.data(), static_cast<int>(cutLabel.size()), "Cutoff", nullptr);
  const std::string atLabel = Text(121), fnLabel = Text(128), tpLabel = Text(129);
  // The one-time layout orders At, FN, TP; the side-by-side layout repeats FN, TP, At per time,
  // numbered 1, 2, ... and tagged with the shared group name.
  if (layout == CurveLayout::kOneTime) {
    zrsktblAddColumnSG(tb, static_cast<int>(atWidth), at[0].data(), atLabel.data(),
                       static_cast<int>(atLabel.size()), "At", nullptr);
    zrsktblAddColumnDG(tb, &fn[0], fnLabel.data(), static_cast<int>(fnLabel.size()), "FN", nullptr);
    zrsktblAddColumnDG(tb, &tp[0], tpLabel.data(), static_cast<int>(tpLabel.size()), "TP", nullptr);
  } else {
    for (std::size_t c = 0; c < count; ++c) {
      const std::string n = std::to_string(c + 1);
      zrsktblAddColumnDG(tb, &fn[c], fnLabel.data(), static_cast<int>(fnLabel.size()), ("FN" + n).c_str(), "FN");
      zrsktblAddColumnDG(tb, &tp[c], tpLabel.data(), static_cast<int>(tpLabel.size()), ("TP" + n).c_str(), "TP");
      zrsktblAddColumnSG(tb, static_cast<int>(atWidth), at[c].data(), atLabel.data(),
                         static_cast<int>(atLabel.size()), ("At" + n).c_str(), "At");
    }
  }
  zrsktblInit(tb);
  // Always routed with flag 1, since this table exists only to feed the ROC graphs.
  zrsktblOutG(tb, nullptr, Path(tb, "ROCCurve"), 1);
  // The At text does not change between rows, so it is written once before the rows.
  for (std::size_t c = 0; c < count; ++c) PutName(at[c].data(), static_cast<int>(atWidth), G(w->times[first - 1 + c].time));
  for (std::int32_t k = 0; k < w->S; ++k) {
    id = k + 1;
    PutName(source.data(), width, SourceName(ad, k));
    // One row per distinct predictor value of the source, used as the cutoff; D can differ between
    // sources.
    const auto D = w->view->D[static_cast<std::size_t>(k)];
    for (std::int64_t r = 0; r < D; ++r) {
      const auto ru = static_cast<std::size_t>(r);
      cutoff = w->view->value[static_cast<std::size_t>(k)][ru];
      for (std::size_t c = 0; c < count; ++c) {
        const std::size_t i = first - 1 + c;
        const double spec = w->cells.Spec(i, k)[ru];
        // The FN column shows 1 - specificity, with a missing specificity kept missing.
        fn[c] = IsMissing(spec) ? MissingValue() : 1.0 - spec;
        tp[c] = w->cells.Sens(i, k)[ru];
      }
      zrsktblPut(tb);
    }
  }
  zrsktblClose(tb);
  return 0;
}

}  // namespace

void PlotTROC(ProcContext* ctx, AucWork* w) {
  if (ctx->noPrint != 0 || w->times.empty() || w->S == 0) return;
  AnalysisData* ad = ctx->analysisData;
  if (ad == nullptr || ad->tableBuilder == nullptr) return;
  TableBuilder* tb = ad->tableBuilder;
  const std::string mainTitle = Text(151) + " " + Text(w->S == 1 ? 154 : 153);
  const std::string description = Text(157);
  const std::string timeName = TimeName(ad);
  const std::size_t K = w->times.size();
  // 1 when more than one source is drawn, so the graph can show several curves.
  const std::int64_t multi = w->S >= 2 ? 1 : 0;
  if (w->panel != 0) {
    // The grid depends on the number of times K: one time gives 1x1, two give 2x1, three or more
    // give 2x3, six to a panel.
    const int rows = K == 1 ? 1 : 2;
    const int cols = K <= 2 ? 1 : 3;
    const auto perPanel = static_cast<std::size_t>(rows * cols);
    // Panels round up: K = 8 gives 2 panels, times 1-6 and 7-8.
    const std::size_t panels = (K + perPanel - 1) / perPanel;
    const std::string templatePath = PathText(tb, w->panel2 != 0 ? "Graphics.ROCPanel2" : "Graphics.ROCPanel");
    for (std::size_t p = 1; p <= panels; ++p) {
      const std::size_t first = (p - 1) * perPanel + 1;
      const std::size_t last = std::min(K, p * perPanel);
      std::vector<std::string> atNames, atValues;
      for (std::size_t i = first; i <= last; ++i) {
        atNames.push_back("_AtTime" + std::to_string(i - first + 1));
        atValues.push_back(timeName + " = " + G(w->times[i - 1].time));
      }
      std::string title = mainTitle, label = Text(159);
      // The panel number enters the titles only when there is more than one panel.
      if (panels > 1) {
        const std::string pt = Text(156, std::to_string(p));
        title = mainTitle + ": " + pt;
        label = Text(159) + ": " + pt;
      }
      // A failed table stops all remaining panels.
      if (PrepareTROCData(ctx, w, CurveLayout::kSideBySide, first, last, title, label) != 0) return;
      std::vector<GraphVar> vars;
      vars.push_back(GraphVar::Int("_nRows", rows));
      vars.push_back(GraphVar::Int("_nColumns", cols));
      vars.push_back(GraphVar::Int("_nplots", w->timeCount));
      vars.push_back(GraphVar::Int("_MultiCurves", multi));
      vars.push_back(GraphVar::Int("_PanelNum", static_cast<std::int64_t>(p - 1)));
      vars.push_back(GraphVar::Str("_MainTitle", mainTitle));
      vars.push_back(GraphVar::Str("_curveLegend", ""));
      for (std::size_t i = 0; i < atNames.size(); ++i) vars.push_back(GraphVar::Str(atNames[i], atValues[i]));
      Render(templatePath, "ROCPanel", description, label, vars);
    }
    return;
  }
  const host::GraphOps* g = host::Ops().graph;
  // The per-time graphs are put in one group when the host supports groups.
  if (g != nullptr && g->openGroup != nullptr) g->openGroup("ROCPlot", description);
  const std::string templatePath = PathText(tb, "Graphics.ROCPlot");
  const std::string yName = Text(129), xName = Text(128);
  for (std::size_t i = 0; i < K; ++i) {
    const std::string K1 = timeName + " = " + G(w->times[i].time);
    const std::string title = mainTitle + " at " + K1;
    std::vector<std::string> names, values;
    for (std::int32_t s = 0; s < w->S; ++s) {
      names.push_back("_LABEL" + std::to_string(s + 1));
      values.push_back(SourceName(ad, s));
      names.push_back("_VALUE" + std::to_string(s + 1));
      char buf[32];
      const double a = w->times[i].slot[3 * s];
      if (IsMissing(a)) {
        std::snprintf(buf, sizeof buf, "%6s", ".");
      } else {
        // The AUC inset shows four significant digits in six columns, e.g. 0.83456 as "0.8346"; a
        // missing AUC prints as a right-aligned ".".
        std::snprintf(buf, sizeof buf, "%6.4g", a);
      }
      values.push_back(buf);
    }
    // break, not return, so the group opened above is still closed.
    if (PrepareTROCData(ctx, w, CurveLayout::kOneTime, i + 1, i + 1, title, K1) != 0) break;
    std::vector<GraphVar> vars;
    vars.push_back(GraphVar::Int("_MultiCurves", multi));
    vars.push_back(GraphVar::Str("_MainTitle", title));
    vars.push_back(GraphVar::Str("_yName", yName));
    vars.push_back(GraphVar::Str("_xName", xName));
    vars.push_back(GraphVar::Str("_curveLegend", ""));
    vars.push_back(GraphVar::Int("_INSET1", 1));
    vars.push_back(GraphVar::Str("_I1_VALIGN", "BOTTOM"));
    vars.push_back(GraphVar::Str("_I1_HALIGN", "RIGHT"));
    vars.push_back(GraphVar::Str("_I1_HEADER", "AUC"));
    for (std::size_t v = 0; v < names.size(); ++v) vars.push_back(GraphVar::Str(names[v], values[v]));
    Render(templatePath, "ROCPlot", description, K1, vars);
  }
  if (g != nullptr && g->closeGroup != nullptr) g->closeGroup();
}

// ---- Output data sets -------------------------------------------------------------------------

namespace {

// The step's output data sets, kept in the context from the first BY group to the step's end.
struct RocOutputs {
  // Null until the data set is created on the first BY group.
  host::OutData* auc = nullptr;
  host::OutData* roc = nullptr;
  // Once set, no further rows are written to that data set for the rest of the step, and it is
  // aborted at close.
  bool aucFailed = false, rocFailed = false;
  std::int64_t aucRows = 0, rocRows = 0;
  // The column count at creation, used to check every later row.
  std::int32_t aucValues = 0, rocValues = 0;
  std::string aucName, rocName;
};

RocOutputs* Outputs(ProcContext* ctx, bool create) {
  // Created on first use; nothrow makes an allocation failure a null result, which the callers
  // take as "no output".
  if (ctx->rocOutCtx == nullptr && create) ctx->rocOutCtx = new (std::nothrow) RocOutputs;
  return static_cast<RocOutputs*>(ctx->rocOutCtx);
}

// The name of an OUTAUC=/OUTROC= data set: the option block points at a record whose first
// member is the name.
std::string OutputNameOf(const void* outData) {
  return outData != nullptr ? *static_cast<const std::string*>(outData) : std::string();
}

// One BY variable of the current group: its description and its value in the group.
struct ByValue {
  host::VarDesc desc;
  std::string name, format, text;
  double num = 0;
};

// The BY variables of the input data set and their values in the current group (empty
// without BY variables, or when the host has no BY operations).
std::vector<ByValue> CurrentByValues(ProcContext* ctx) {
  std::vector<ByValue> out;
  if (ctx->components == nullptr || ctx->components->inputData == nullptr) return out;
  host::DataSet* ds = ctx->components->inputData;
  const auto& ops = host::Ops();
  if (ops.byVars == nullptr) return out;
  // Starts with room for 16 BY variables and asks again with a larger array when byVars reports
  // more.
  std::vector<int> vars(16);
  int count = ops.byVars(ds, vars.data(), static_cast<int>(vars.size()));
  if (count > static_cast<int>(vars.size())) {
    vars.resize(static_cast<std::size_t>(count));
    count = ops.byVars(ds, vars.data(), count);
  }
  vars.resize(static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t k = 0; k < vars.size(); ++k) {
    // The sign of a variable number is dropped before it is looked up.
    const int number = vars[k] < 0 ? -vars[k] : vars[k];
    ByValue b;
    // A variable whose description cannot be read is skipped, while ki below still uses its
    // position in the byVars list.
    if (host::xvname(ds, number, &b.desc) != 0) continue;
    b.name.assign(b.desc.name, static_cast<std::size_t>(b.desc.nameLen));
    if (b.desc.format != nullptr) b.format.assign(b.desc.format, static_cast<std::size_t>(b.desc.formatLen));
    // Name and format were copied into strings; the descriptor's pointers are cleared so the kept
    // copy holds no host pointers.
    b.desc.name = nullptr;
    b.desc.format = nullptr;
    b.desc.label = nullptr;
    const int ki = static_cast<int>(k);
    // Type 2 is character and is read as text; anything else is read as a number.
    if (b.desc.type == 2) {
      const char* t = nullptr;
      int len = 0;
      if (ops.byTextValue != nullptr && ops.byTextValue(ds, ki, &t, &len) == 0 && t != nullptr) {
        b.text.assign(t, static_cast<std::size_t>(len));
      }
    } else if (ops.byNumValue != nullptr) {
      b.num = ops.byNumValue(ds, ki);
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<host::OutVar> ByOutVars(const std::vector<ByValue>& by) {
  std::vector<host::OutVar> v;
  for (const ByValue& b : by) {
    host::OutVar o;
    o.name = b.name;
    o.type = b.desc.type == 2 ? 2 : 1;
    // Character BY variables keep their length, numeric ones take 8 bytes.
    o.length = b.desc.type == 2 ? b.desc.length : 8;
    o.format = b.format;
    o.fmtWidth = b.desc.fmtWidth;
    o.fmtDecimals = b.desc.fmtDecimals;
    v.push_back(o);
  }
  return v;
}

// Values are appended in the same order as ByOutVars lists the columns, so each row lines up with
// the header.
void AddByValues(const std::vector<ByValue>& by, std::vector<host::OutValue>* row) {
  for (const ByValue& b : by) {
    if (b.desc.type == 2) {
      row->emplace_back(std::string_view(b.text));
    } else {
      row->emplace_back(b.num);
    }
  }
}

// A numeric output variable, and a character one of `length` bytes.
host::OutVar NumVar(std::string_view name, std::string_view label) {
  // Only name and label are set; type and length keep the OutVar defaults.
  host::OutVar o;
  o.name = name;
  o.label = label;
  return o;
}
host::OutVar TextVar(std::string_view name, std::int32_t length, std::string_view label) {
  host::OutVar o = NumVar(name, label);
  o.type = 2;
  o.length = length;
  return o;
}

host::OutVar TimeOutVar(const AnalysisData* ad, const std::string& name, const std::string& format,
                        const std::string& label) {
  host::OutVar o;
  o.name = name;
  o.label = label;
  const host::VarDesc* t = ad->timeVar;
  // The time variable's format is carried over only when it has one.
  if (t != nullptr && t->hasFormat != 0) {
    o.format = format;
    o.fmtWidth = t->fmtWidth;
    o.fmtDecimals = t->fmtDecimals;
  }
  return o;
}

std::string TimeFormat(const AnalysisData* ad) {
  const host::VarDesc* t = ad->timeVar;
  return t != nullptr && t->format != nullptr ? std::string(t->format, static_cast<std::size_t>(t->formatLen))
                                              : std::string();
}
std::string TimeLabel(const AnalysisData* ad) {
  const host::VarDesc* t = ad->timeVar;
  return t != nullptr && t->label != nullptr ? std::string(t->label, static_cast<std::size_t>(t->labelLen))
                                             : std::string();
}

void ReportOutputFailure(const std::string& name) {
  char buf[512];
  const int len = host::Ops().output->errorText(buf, sizeof buf);
  // Clamped to one byte less than the buffer.
  std::string why(buf, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof buf) - 1)));
  host::xpmlog(host::kProcCatalog, 150, name, why);
}

// Creates an output data set; false (after a message) when it cannot be created.
bool Create(host::OutData** out, const std::string& name, const std::vector<host::OutVar>& vars) {
  const host::OutputOps* o = host::Ops().output;
  // Without output operations the data set cannot exist; the message gives the reason in place of
  // the host's error text.
  if (o == nullptr) {
    host::xpmlog(host::kProcCatalog, 150, name, std::string("the host has no output data sets"));
    return false;
  }
  if (o->create(out, name.data(), static_cast<int>(name.size()), vars.data(),
                static_cast<int>(vars.size())) != 0) {
    *out = nullptr;
    ReportOutputFailure(name);
    return false;
  }
  return true;
}

bool Put(host::OutData* od, const std::vector<host::OutValue>& row, const std::string& name) {
  // Reached only after Create succeeded, which needs the output operations, so they are not tested
  // again here.
  if (host::Ops().output->putRow(od, row.data(), static_cast<int>(row.size())) != 0) {
    ReportOutputFailure(name);
    return false;
  }
  return true;
}

// Competing risks: _Event_, the event codes of interest, and _Controls_, EVENTFREE or
// NOEVENT, after the other variables of OUTAUC= and OUTROC=.
void AddCompetingVars(const AucWork* w, std::vector<host::OutVar>* vars) {
  if (!w->competing) return;
  // _Event_ holds up to 32 bytes of event codes; _Controls_ has 9 bytes, exactly the length of
  // EVENTFREE.
  vars->push_back(TextVar("_Event_", 32, Text(708)));
  vars->push_back(TextVar("_Controls_", 9, Text(709)));
}
void AddCompetingValues(const AucWork* w, const std::string& codes, std::vector<host::OutValue>* row) {
  if (!w->competing) return;
  row->emplace_back(std::string_view(codes));
  row->emplace_back(std::string_view(ControlsKeyword(w)));
}

}  // namespace

void OutAUC(ProcContext* ctx, AucWork* w) {
  AnalysisData* ad = ctx->analysisData;
  RocOutputs* outs = Outputs(ctx, true);
  // A failed data set stays off for every later BY group.
  if (ad == nullptr || outs == nullptr || outs->aucFailed) return;
  const std::vector<ByValue> by = CurrentByValues(ctx);
  const bool se = HasStdErrors(w);
  const std::string timeName = TimeName(ad), timeFormat = TimeFormat(ad), timeLabel = TimeLabel(ad);
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  // Created on the first BY group from that group's layout, including the standard-error columns;
  // later groups must give rows of the same width.
  if (outs->auc == nullptr) {
    outs->aucName = OutputNameOf(w->outContext);
    std::vector<host::OutVar> vars = ByOutVars(by);
    const std::string l125 = Text(125), l126 = Text(126), l163 = Text(163), l165 = Text(165),
                      l166 = Text(166), l167 = Text(167);
    vars.push_back(NumVar("_ID_", l125));
    vars.push_back(TextVar("_Source_", width, l126));
    vars.push_back(TimeOutVar(ad, timeName, timeFormat, timeLabel));
    vars.push_back(NumVar("_AUC_", l163));
    if (se) {
      vars.push_back(NumVar("_StdErr_", l165));
      vars.push_back(NumVar("_UpperAUC_", l166));
      vars.push_back(NumVar("_LowerAUC_", l167));
    }
    AddCompetingVars(w, &vars);
    if (!Create(&outs->auc, outs->aucName, vars)) {
      outs->aucFailed = true;
      RaiseReturnCode(ctx, kReturnWarning);
      return;
    }
    outs->aucValues = static_cast<std::int32_t>(vars.size());
  }
  std::vector<host::OutValue> row;
  const std::string codes = EventCodesText(ad);
  std::vector<std::string> names(static_cast<std::size_t>(w->S));
  for (std::int32_t k = 0; k < w->S; ++k) names[static_cast<std::size_t>(k)] = SourceName(ad, k);
  for (std::int32_t k = 0; k < w->S; ++k) {
    for (const TimePoint& tp : w->times) {
      const double* slot = tp.slot + 3 * k;
      const double a = slot[0];
      // Only estimates above 0 get a row; missing and non-positive AUCs are left out.
      if (IsMissing(a) || !(a > 0)) continue;
      row.clear();
      AddByValues(by, &row);
      row.emplace_back(static_cast<double>(k + 1));
      row.emplace_back(std::string_view(names[static_cast<std::size_t>(k)]));
      row.emplace_back(tp.time);
      row.emplace_back(a);
      if (se) {
        const double s = slot[2];
        const bool ok = !IsMissing(s);
        row.emplace_back(s);
        // Limits are clipped to [0, 1] as in the AUC table.
        row.emplace_back(ok ? std::min(1.0, a + w->z * s) : MissingValue());
        row.emplace_back(ok ? std::max(0.0, a - w->z * s) : MissingValue());
      }
      AddCompetingValues(w, codes, &row);
      // A row whose width differs from the data set's, such as a later group without standard
      // errors, counts as a failure and ends the data set's output for the step.
      if (static_cast<std::int32_t>(row.size()) != outs->aucValues || !Put(outs->auc, row, outs->aucName)) {
        outs->aucFailed = true;
        RaiseReturnCode(ctx, kReturnWarning);
        return;
      }
      ++outs->aucRows;
    }
  }
}

void OutTROC(ProcContext* ctx, AucWork* w) {
  AnalysisData* ad = ctx->analysisData;
  RocOutputs* outs = Outputs(ctx, true);
  if (ad == nullptr || outs == nullptr || outs->rocFailed) return;
  const std::vector<ByValue> by = CurrentByValues(ctx);
  const std::string timeName = TimeName(ad), timeFormat = TimeFormat(ad), timeLabel = TimeLabel(ad);
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  if (outs->roc == nullptr) {
    outs->rocName = OutputNameOf(w->outContext);
    std::vector<host::OutVar> vars = ByOutVars(by);
    const std::string l125 = Text(125), l172 = Text(172), l127 = Text(127), l130 = Text(130),
                      l129 = Text(129);
    // Here the time comes first, unlike OUTAUC= where it follows the source.
    vars.push_back(TimeOutVar(ad, timeName, timeFormat, timeLabel));
    vars.push_back(NumVar("_ID_", l125));
    vars.push_back(TextVar("_Source_", width, l172));
    vars.push_back(NumVar("_Cutoff_", l127));
    vars.push_back(NumVar("_Specificity_", l130));
    vars.push_back(NumVar("_Sensitivity_", l129));
    AddCompetingVars(w, &vars);
    if (!Create(&outs->roc, outs->rocName, vars)) {
      outs->rocFailed = true;
      RaiseReturnCode(ctx, kReturnWarning);
      return;
    }
    outs->rocValues = static_cast<std::int32_t>(vars.size());
  }
  std::vector<host::OutValue> row;
  const std::string codes = EventCodesText(ad);
  std::vector<std::string> names(static_cast<std::size_t>(w->S));
  for (std::int32_t k = 0; k < w->S; ++k) names[static_cast<std::size_t>(k)] = SourceName(ad, k);
  // Rows run by time, then source, then cutoff.
  for (std::size_t i = 0; i < w->times.size(); ++i) {
    for (std::int32_t k = 0; k < w->S; ++k) {
      const auto D = w->view->D[static_cast<std::size_t>(k)];
      for (std::int64_t r = 0; r < D; ++r) {
        const auto ru = static_cast<std::size_t>(r);
        row.clear();
        AddByValues(by, &row);
        row.emplace_back(w->times[i].time);
        row.emplace_back(static_cast<double>(k + 1));
        row.emplace_back(std::string_view(names[static_cast<std::size_t>(k)]));
        row.emplace_back(w->view->value[static_cast<std::size_t>(k)][ru]);
        // The raw specificity is written, whereas the table shows 1 - specificity.
        row.emplace_back(w->cells.Spec(i, k)[ru]);
        row.emplace_back(w->cells.Sens(i, k)[ru]);
        AddCompetingValues(w, codes, &row);
        if (static_cast<std::int32_t>(row.size()) != outs->rocValues || !Put(outs->roc, row, outs->rocName)) {
          outs->rocFailed = true;
          RaiseReturnCode(ctx, kReturnWarning);
          return;
        }
        ++outs->rocRows;
      }
    }
  }
}

int RocOutputsClose(ProcContext* ctx, bool commit) {
  auto* outs = static_cast<RocOutputs*>(ctx->rocOutCtx);
  if (outs == nullptr) return 0;
  // Detached first, so that a later Outputs call starts a new set.
  ctx->rocOutCtx = nullptr;
  int status = 0;
  const host::OutputOps* o = host::Ops().output;
  // Commits only when the step asks for it and the data set never failed; otherwise aborts it. A
  // failing commit makes the status 1, but the other data set is still finished.
  auto finish = [&](host::OutData* od, bool failed, const std::string& name) {
    if (od == nullptr || o == nullptr) return;
    if (commit && !failed) {
      if (o->commit(od) != 0) {
        ReportOutputFailure(name);
        status = 1;
      }
    } else {
      o->abort(od);
    }
  };
  finish(outs->auc, outs->aucFailed, outs->aucName);
  finish(outs->roc, outs->rocFailed, outs->rocName);
  delete outs;
  return status;
}

}  // namespace kav
