// The runtime graph service: renders a graph template with the most recently finished table of
// the running step as its data and files the SVG in the report, in order with the tables; and
// the GraphOps table the procedure reaches it through.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/graph.h"
#include "runtime/graphs/graph_templates.h"
#include "runtime/report/report_service.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

class GraphService {
 public:
  // The new service becomes the current one (the one the GraphOps table calls).
  explicit GraphService(ReportService* reports);
  ~GraphService();
  GraphService(const GraphService&) = delete;
  GraphService& operator=(const GraphService&) = delete;

  void MakeCurrent();
  static GraphService* Current();

  // A failed render records what went wrong (template, graph, variable or column) here and
  // passes it to the sink, if one is set.
  void SetErrorSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  const std::string& LastError() const { return lastError_; }

  // Graph groups nest; the open groups name the path of the graphs rendered inside them.
  int OpenGroup(std::string_view name, std::string_view description);
  int CloseGroup();
  // Forgets open groups (the step ended, possibly failed, with groups left open) and the
  // step's plot options.
  void EndStep() {
    groups_.clear();
    plotOptions_.clear();
  }
  // The running step's presentation options, by graph name ("AUCPlot", "AUCDiffPlot",
  // "ROCPlot", "ROCPanel").
  void SetPlotOptions(std::map<std::string, PlotOptions> options) { plotOptions_ = std::move(options); }

  // Renders the template (last component of templatePath) with the data table and adds the
  // graph to the report: name graphName, path "<prefix>.<groups>.<graphName>" where the prefix
  // is templatePath before ".Graphics.", title the label (or the description without one).
  // Returns 0, or 1 with the error logged: no step table, unknown template, missing column.
  int Render(std::string_view templatePath, std::string_view graphName,
             std::string_view description, std::string_view label,
             std::vector<DynamicValue> vars);

  // The data a graph of the running step would use: the most recently finished table of the
  // step, or null.
  const ReportTable* CurrentData() const;

 private:
  int Fail(std::string message);

  ReportService* reports_;
  std::vector<std::string> groups_;
  std::function<void(const std::string&)> sink_;
  std::string lastError_;
  int rendered_ = 0;
  std::map<std::string, PlotOptions> plotOptions_;
};

// The operation table of the service (install it as HostOps::graph).
const host::GraphOps* RuntimeGraphOps();

}  // namespace kav::runtime
