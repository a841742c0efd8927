// Small data tables in the shapes the ROC/AUC code routes as graph data ("AUC"/"AUCDiff" with
// optional limits, "ROCCurve" long and wide), and the dynamic variables it passes with them.
// Shared by the graph unit tests and the browser page generator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/report/report_store.h"

namespace kav::runtime::graphtest {

inline ReportColumn Column(std::string name, ColumnType type, std::string label = "",
                           std::string group = "") {
  ReportColumn c;
  c.name = std::move(name);
  c.type = type;
  c.label = std::move(label);
  c.group = std::move(group);
  if (type == ColumnType::Character) c.width = 32;
  return c;
}

// Appends a column and returns its index.
inline std::size_t AddColumn(ReportTable& t, ReportColumn c) {
  t.columns.push_back(std::move(c));
  t.data.emplace_back();
  return t.columns.size() - 1;
}

// An "AUC" table: for each source s (ID s + 1) and time t_k an estimate that rises with k and
// falls with s; limits +-0.08 clipped to [0, 1] when `limits` is set. The ID column is named
// "SourceID" with the header group "ID", as the graph variables name it "ID". With `diff` the
// "AUCDiff" shape: "PairID" and "Pair" columns (sources then name pairs).
inline ReportTable AucTable(const std::vector<std::string>& sources,
                            const std::vector<double>& times, bool limits, bool diff = false) {
  ReportTable t;
  t.name = diff ? "AUCDiff" : "AUC";
  t.path = "Survroc.AUC";
  t.title = diff ? "Differences of Time-Dependent AUC" : "Time-Dependent AUC";
  t.graphData = true;
  const auto est = AddColumn(t, Column("Estimate", ColumnType::Double, "AUC"));
  const auto time = AddColumn(t, Column("Time", ColumnType::Double));
  std::size_t se = 0, up = 0, lo = 0;
  if (limits) {
    se = AddColumn(t, Column("StdErr", ColumnType::Double, "Standard Error"));
    up = AddColumn(t, Column("Upper", ColumnType::Double, "Upper Limit"));
    lo = AddColumn(t, Column("Lower", ColumnType::Double, "Lower Limit"));
  }
  const auto id = AddColumn(t, Column(diff ? "PairID" : "SourceID", ColumnType::Integer,
                                      diff ? "Pair number" : "Source number", "ID"));
  const auto src = AddColumn(t, Column(diff ? "Pair" : "Source", ColumnType::Character,
                                       diff ? "Pair" : "Source"));
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (std::size_t k = 0; k < times.size(); ++k) {
      const double a = (diff ? -0.05 : 0.62) + 0.03 * static_cast<double>(k) -
                       0.05 * static_cast<double>(s);
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        t.data[c].numbers.push_back(NAN);
        t.data[c].texts.emplace_back();
      }
      const std::size_t r = t.rowCount++;
      t.data[est].numbers[r] = a;
      t.data[time].numbers[r] = times[k];
      if (limits) {
        t.data[se].numbers[r] = 0.04;
        t.data[up].numbers[r] = diff ? a + 0.08 : std::min(1.0, a + 0.08);
        t.data[lo].numbers[r] = diff ? a - 0.08 : std::max(0.0, a - 0.08);
      }
      t.data[id].numbers[r] = static_cast<double>(s + 1);
      t.data[src].texts[r] = sources[s];
    }
  }
  return t;
}

inline DynamicValue Text(std::string n, std::string v) { return {std::move(n), std::move(v)}; }
inline DynamicValue Real(std::string n, double v) { return {std::move(n), v}; }
inline DynamicValue Int(std::string n, std::int64_t v) { return {std::move(n), v}; }

// The variables of an AUC graph (differences: y from -1, reference line at 0).
inline std::vector<DynamicValue> AucVars(bool limits, bool diff) {
  std::vector<DynamicValue> v = {
      Text("_YLABEL", diff ? "AUC Difference" : "AUC"),
      Text("_TITLE", diff ? "Differences of Time-Dependent AUC" : "Time-Dependent AUC"),
      Text("_XVAR", "Time"),
      Text("_YVAR", "Estimate"),
      Text("_GROUP", diff ? "Pair" : "Source"),
      Text("_GROUPID", "ID")};
  if (limits) {
    v.push_back(Int("_PLOTCL", 1));
    v.push_back(Text("_UPPERC", "Upper"));
    v.push_back(Text("_LOWERC", "Lower"));
    v.push_back(Text("_SECONDTITLE", "With 95% Confidence Limits"));
    v.push_back(Text("_FOOT", "Standard errors from 200 samples"));
  }
  v.push_back(Real("_VMIN", diff ? -1 : 0));
  v.push_back(Real("_REFLINE", diff ? 0 : 0.5));
  return v;
}

// A "ROCCurve" table. Layout 0 (wide = false): columns FN, TP, At for times[0]; layout 2: FNk,
// TPk, Atk for every time. Source s has `cutoffs` cutoffs; at cutoff c (ascending) the
// points run from near (1, 1) towards (0, 0) along a curve above the diagonal.
inline ReportTable RocTable(const std::vector<std::string>& sources,
                            const std::vector<double>& times, bool wide, int cutoffs = 12) {
  ReportTable t;
  t.name = "ROCCurve";
  t.path = "Survroc.ROCCurve";
  t.title = "ROC Curves";
  t.graphData = true;
  const auto src = AddColumn(t, Column("Source", ColumnType::Character, "Source"));
  const auto id = AddColumn(t, Column("ID", ColumnType::Integer, "Source number"));
  const auto cut = AddColumn(t, Column("Cutoff", ColumnType::Double, "Cutoff"));
  struct Cols {
    std::size_t at, fn, tp;
  };
  std::vector<Cols> cols;
  const std::size_t n = wide ? times.size() : 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = wide ? std::to_string(k + 1) : "";
    Cols c{};
    if (!wide) c.at = AddColumn(t, Column("At", ColumnType::Character, "Time"));
    c.fn = AddColumn(t, Column("FN" + s, ColumnType::Double, "1 - Specificity", "FN"));
    c.tp = AddColumn(t, Column("TP" + s, ColumnType::Double, "Sensitivity", "TP"));
    if (wide) c.at = AddColumn(t, Column("At" + s, ColumnType::Character, "Time", "At"));
    cols.push_back(c);
  }
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (int c = 0; c < cutoffs; ++c) {
      for (std::size_t j = 0; j < t.columns.size(); ++j) {
        t.data[j].numbers.push_back(NAN);
        t.data[j].texts.emplace_back();
      }
      const std::size_t r = t.rowCount++;
      t.data[src].texts[r] = sources[s];
      t.data[id].numbers[r] = static_cast<double>(s + 1);
      t.data[cut].numbers[r] = -2.0 + 0.3 * c;
      const double u = static_cast<double>(c) / cutoffs;
      for (std::size_t k = 0; k < n; ++k) {
        const double power = 1.6 + 0.5 * static_cast<double>(s) + 0.2 * static_cast<double>(k);
        t.data[cols[k].fn].numbers[r] = 1 - u;
        t.data[cols[k].tp].numbers[r] = 1 - std::pow(u, power);
        char at[32];
        std::snprintf(at, sizeof at, "%g", times[wide ? k : 0]);
        t.data[cols[k].at].texts[r] = at;
      }
    }
  }
  return t;
}

// The variables of a single ROC plot for one time point with the AUC of each source.
inline std::vector<DynamicValue> RocPlotVars(const std::vector<std::string>& sources,
                                             double time) {
  char k[64];
  std::snprintf(k, sizeof k, "Time = %g", time);
  std::vector<DynamicValue> v = {
      Int("_MultiCurves", sources.size() > 1 ? 1 : 0),
      Text("_MainTitle", std::string(sources.size() > 1 ? "ROC Curves for Sources"
                                                        : "ROC Curve for Source") +
                             " at " + k),
      Text("_yName", "Sensitivity"),
      Text("_xName", "1 - Specificity"),
      Text("_curveLegend", ""),
      Int("_INSET1", 1),
      Text("_I1_VALIGN", "BOTTOM"),
      Text("_I1_HALIGN", "RIGHT"),
      Text("_I1_HEADER", "AUC")};
  for (std::size_t s = 0; s < sources.size(); ++s) {
    char value[32];
    std::snprintf(value, sizeof value, "%6.4g", 0.7 - 0.04 * static_cast<double>(s));
    v.push_back(Text("_LABEL" + std::to_string(s + 1), sources[s]));
    v.push_back(Text("_VALUE" + std::to_string(s + 1), value));
  }
  return v;
}

// The variables of panel p (0-based) of a panel graph holding `panelTimes` of `allTimes`.
inline std::vector<DynamicValue> PanelVars(std::size_t nSources,
                                           const std::vector<double>& panelTimes,
                                           std::size_t allTimes, int rows, int columns, int p) {
  std::vector<DynamicValue> v = {Int("_nRows", rows),
                                 Int("_nColumns", columns),
                                 Int("_nplots", static_cast<std::int64_t>(allTimes)),
                                 Int("_MultiCurves", nSources > 1 ? 1 : 0),
                                 Int("_PanelNum", p),
                                 Text("_MainTitle", "ROC Curves for Sources"),
                                 Text("_curveLegend", "")};
  for (std::size_t k = 0; k < panelTimes.size(); ++k) {
    char at[64];
    std::snprintf(at, sizeof at, "Time = %g", panelTimes[k]);
    v.push_back(Text("_AtTime" + std::to_string(k + 1), at));
  }
  return v;
}

}  // namespace kav::runtime::graphtest
