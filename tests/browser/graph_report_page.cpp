// Writes an HTML report page holding every graph template (AUC, AUC differences, single ROC
// plot, ROC panels in both layouts over two panels) between printed tables, as a script run
// would produce it, with the run's header, its contents and a warning beside its step. Usage: graph_report_page OUT.html; prints "graphs=N" (the SVG count).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "graph_fixtures.h"
#include "runtime/graphs/graph_service.h"
#include "runtime/report/render_html.h"
#include "runtime/report/report_service.h"

using namespace kav::runtime;
using namespace kav::runtime::graphtest;

namespace {

// Tables committed directly carry the stamps the report service gives tables it builds.
ReportService* g_reports = nullptr;
// Takes the table by value and returns the stamped copy with step 1, procedure SURVROC and the
// report service's current titles. g_reports must therefore be set before the first call.
ReportTable Stamp(ReportTable t) {
  t.step = 1;
  t.procedure = "SURVROC";
  t.titles = g_reports->CurrentTitles();
  return t;
}

// The template name is prefixed with Survroc.Graphics. A non-zero result is reported with the
// service's last error and becomes false, which main folds into ok.
bool Render(GraphService& g, const std::string& templ, const std::string& name,
            const std::string& label, std::vector<DynamicValue> vars) {
  if (g.Render("Survroc.Graphics." + templ, name, "description", label, std::move(vars)) != 0) {
    std::cerr << "graph_report_page: " << g.LastError() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: graph_report_page OUT.html\n";
    return 2;
  }
  ReportStore store;
  ReportService reports(&store);
  GraphService graphs(&reports);
  g_reports = &reports;
  reports.BeginStep({1, "SURVROC", [] {
                       return std::vector<std::string>{"Graph templates <&> in a browser"};
                     }});
  const std::vector<std::string> sources = {"Cox <full>", "Age & stage", "Baseline"};
  const std::vector<double> times = {90, 180, 365, 540, 730, 1095, 1460};
  bool ok = true;

  // This AUC table has graphData cleared, so it is committed as a printed table. The next one,
  // over all seven times, is committed just before the AUC plot is rendered.
  ReportTable printed = Stamp(AucTable(sources, {365, 730}, true));
  printed.graphData = false;
  reports.Commit(printed);
  reports.Commit(Stamp(AucTable(sources, times, true)));
  // ok && Render skips every later render once one fails, while the tables are still committed.
  ok = ok && Render(graphs, "AUCPlot", "AUCPlot", "Time-dependent AUC", AucVars(true, false));
  reports.Commit(Stamp(
      AucTable({"Cox <full> - Baseline", "Age & stage - Baseline"}, times, true, true)));
  ok = ok && Render(graphs, "AUCPlot", "AUCDiffPlot", "AUC differences", AucVars(true, true));

  reports.Commit(Stamp(RocTable(sources, {365}, false)));
  // The single ROC plot is rendered inside a graph group that is opened and closed around it.
  graphs.OpenGroup("ROCPlot", "ROC curves");
  ok = ok && Render(graphs, "ROCPlot", "ROCPlot", "Time = 365", RocPlotVars(sources, 365));
  graphs.CloseGroup();

  for (const char* templ : {"ROCPanel", "ROCPanel2"}) {
    for (int p = 0; p < 2; ++p) {
      // Panel 0 takes the first six times. Panel 1 starts at index 6 and so takes only the last
      // time, 1460.
      const std::vector<double> panel(times.begin() + 6 * p,
                                      p == 0 ? times.begin() + 6 : times.end());
      ReportTable t = Stamp(RocTable(sources, panel, true));
      t.title = "ROC Curves for Sources: Panel " + std::to_string(p + 1);
      reports.Commit(t);
      ok = ok && Render(graphs, templ, "ROCPanel", t.title,
                        PanelVars(sources.size(), panel, times.size(), 2, 3, p));
    }
  }
  reports.EndStep();
  // A second step, so that the report opens with its contents.
  reports.BeginStep({2, "SURVROC", [] { return std::vector<std::string>{}; }});
  // This table is stamped by hand with step 2, since Stamp always sets step 1, and it keeps the
  // titles empty.
  ReportTable second = AucTable(sources, {365, 730}, true);
  second.graphData = false;
  second.step = 2;
  second.procedure = "SURVROC";
  second.title = "Validation cohort";
  reports.Commit(second);
  reports.EndStep();
  // A failed render ends the run with status 1 before any page is written.
  if (!ok) return 1;

  HtmlRunInfo run;
  run.script = "validation <cohort>.kav";
  run.dataSets = {"KAVHELP.LUNG", "WORK.VALID"};
  run.created = "2026-12-14 11:00:00 UTC";
  run.producer = "kav test page";
  run.stepNames = {{1, "PROC SURVROC"}, {2, "PROC SURVROC"}};
  // The last field of each entry ties it to a step, so the warning sits beside step 1 and the
  // second note beside step 2.
  run.log = {{2, 12, Severity::Note, "The data set KAVHELP.LUNG has 228 observations and 10 variables.", 1},
             {1054, 650, Severity::Warning,
              "81 observations have the level '3' of the CLASS variable grade, which the model of "
              "Cox <full> did not see when it was fitted; they are left out.", 1},
             {2, 12, Severity::Note, "The data set WORK.VALID has 100 observations and 4 variables.", 2}};
  // The stream state is checked after writing, so a failed open and a failed write both give
  // status 1.
  std::ofstream out(argv[1], std::ios::binary);
  out << RenderHtml(store, {}, "kav graph templates", &run);
  if (!out) {
    std::cerr << "graph_report_page: cannot write " << argv[1] << "\n";
    return 1;
  }
  // The printed count is the number of graphs the store holds after all the renders.
  std::cout << "graphs=" << store.Graphs().size() << "\n";
  return 0;
}
