// The report side of a script run: the report service installed in the session's host table,
// the store of finished tables and graphs, and the rendered listing, HTML and JSON.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/graphs/graph_service.h"
#include "runtime/report/render_format.h"
#include "runtime/report/report_service.h"
#include "runtime/report/report_store.h"
#include "runtime/session.h"

namespace kav::runtime {

class ReportRun {
 public:
  // Installs the report and graph services into the session and follows its steps and BY
  // groups.
  explicit ReportRun(Session& session);
  ~ReportRun();

  // What the HTML report's header says produced it: the script's name and the program with
  // its version.
  void SetRunInfo(std::string script, std::string producer);
  const ReportStore& Store() const { return store_; }
  std::string Listing() const;
  std::string Html() const;
  std::string Json() const;
  // Writes every graph as DIR/<n>-<name>.svg; false (with *error) when DIR cannot be written.
  bool WriteSvgs(const std::string& dir, std::string* error) const;

 private:
  RenderOptions RenderOpts() const;

  Session& session_;
  ReportStore store_;
  std::unique_ptr<ReportService> service_;
  std::unique_ptr<GraphService> graphs_;
  std::string script_, producer_ = "kav";
  std::string created_;                  // when the run started
  std::map<int, std::string> stepNames_;
};

}  // namespace kav::runtime
