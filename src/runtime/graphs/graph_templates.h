// The graph templates "AUCPlot", "ROCPlot", "ROCPanel" and "ROCPanel2": each turns a data table
// and the dynamic variables of the graph into one self-contained SVG element. Pure functions of
// their input; the graph service (graph_service.h) picks the data table and files the result.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/report/report_store.h"

namespace kav::runtime {

// What the templates read:
//
// AUCPlot   one curve per group (rows with equal _GROUPID, labelled by _GROUP) of _YVAR over
//           _XVAR, points in ascending x joined by straight lines (each estimate holds at its
//           own time only; joining shows the trend, not a step function). y fitted to the
//           curves and bands with the reference line kept in view, within _VMIN to 1 (the
//           whole of it with PlotOptions::fullYAxis), horizontal reference line at _REFLINE, titles _TITLE and _SECONDTITLE, y label
//           _YLABEL, footnote _FOOT; with _PLOTCL = 1 a translucent band per group between the
//           columns _UPPERC and _LOWERC. A legend when there are several groups.
// ROCPlot   one ROC curve per source (columns ID and Source, "FN" = 1 - specificity on x, "TP"
//           = sensitivity on y). The points of a source are taken in ascending "Cutoff" and
//           run from (1, 1) (everyone test-positive, added) down to (0, 0) (nobody, added);
//           consecutive points are joined by straight lines, the empirical ROC polygon whose
//           area is the trapezoidal AUC. Diagonal reference line, title _MainTitle, axis
//           labels _xName and _yName, a legend (titled _curveLegend when not empty) when
//           _MultiCurves = 1, and inset n when _INSETn = 1: a box at _In_VALIGN (TOP/BOTTOM)
//           and _In_HALIGN (LEFT/RIGHT) of the plot area headed _In_HEADER, one line per
//           source d with _LABELd and _VALUEd.
// ROCPanel  the wide layout (columns FNk, TPk, Atk for the k-th time point): cells of
//           _nColumns columns (_nRows x _nColumns defaults to 1 x 1, 2 x 1 or 2 x 3 for 1, 2,
//           3+ time points) filled row by row, one per time point of the table; only the rows
//           the time points need are drawn (the last panel of a series may fill fewer than
//           _nRows). Each cell is a complete small ROC plot with its own axes, tick labels and
//           axis labels (the FN/TP column labels), titled _AtTimek (the Atk value when the
//           variable is absent). Title: the data table's title (which carries the panel number
//           when the time points span several panels), else _MainTitle; legend below the grid
//           when _MultiCurves = 1.
// ROCPanel2 the same data as a lattice: cells share their axes and touch each other; each cell
//           has a shaded strip with its time above it, tick labels appear only on the left
//           column and below the lowest cell of each column, and one x and one y axis label
//           serve the whole panel.
//
// Variables naming columns (_XVAR, _YVAR, _GROUP, _GROUPID, _UPPERC, _LOWERC) are matched with
// a column name, else with the header group of exactly one column ("ID" names the "SourceID"
// column of the AUC table), else with a column label.
// The step's presentation options of a plot (PLOTS=AUC(...), AUCDIFF(...), ROC(...)). They
// change what is shown, never the data: axis ranges and titles, the time unit of the AUC
// plots' x axis (times are divided by timeDivisor, and timeUnit is named in the axis title),
// a y axis fitted to the AUC or difference curves unless fullYAxis, and the labels of the
// step's variables (LABEL statement or the data set): the time variable's in the time axis
// title, a predictor's in the legend for the name its source would have without a label.
struct PlotOptions {
  std::optional<double> xMin, xMax, yMin, yMax;
  std::string xLabel, yLabel;            // empty: the default title
  double timeDivisor = 1;
  std::string timeUnit;                  // "months"; empty: none named
  bool fullYAxis = false;                // AUC 0 to 1, differences -1 to 1
  std::string timeLabel;                 // the time variable's label; empty: none
  std::map<std::string, std::string> sourceLabels;  // upper-case source name -> label
};

struct GraphRequest {
  std::string templateName;       // "AUCPlot", "ROCPlot", "ROCPanel", "ROCPanel2"
  std::string graphName;          // for messages
  const ReportTable* data = nullptr;
  std::vector<DynamicValue> vars;
  std::string idPrefix = "kavg";  // unique per graph on a page (clip-path ids)
  PlotOptions options;
};

struct GraphOutcome {
  std::string svg;    // a complete <svg> element when `error` is empty
  std::string error;  // what is wrong: the template, variable or column concerned
};

bool IsGraphTemplate(std::string_view name);
GraphOutcome RenderGraphTemplate(const GraphRequest& request);

}  // namespace kav::runtime
