// The report side of a script run: the report service installed in the session's host table,
// the store of finished tables and graphs, and the rendered listing, HTML and JSON.
#pragma once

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
};

}  // namespace kav::runtime
