// The runtime's report-object service: report objects with classes and hashed method tables
// (the report, tables, notes, outputs), report texts, and the ReportOps table the procedure
// reaches them through. Finished tables go to the attached ReportStore, stamped with the step,
// its TITLE lines and the current BY group that the session sets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/report.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

// What the session tells the service about the running step.
struct ReportStep {
  int number = 0;          // 1-based step number
  std::string procedure;   // "SURVROC"
  // The TITLE lines in force (line 1 first); read when a table is created. May be empty.
  std::function<std::vector<std::string>()> titles;
};

class ReportService {
 public:
  // The new service becomes the current one: report texts are made in its arena.
  explicit ReportService(ReportStore* store = nullptr);
  ~ReportService();
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // Makes this service the one whose arena receives report texts (one service per session).
  void MakeCurrent();
  static ReportService* Current();

  void Attach(ReportStore* store) { store_ = store; }
  ReportStore* Store() const { return store_; }

  // The report handle the session puts into the procedure's report context. It lives as long
  // as the service.
  host::ReportObject* Handle() const { return root_; }

  // Step and BY group state: BeginStep before the procedure runs, SetByGroup before each BY
  // group (ClearByGroup for a step without BY), EndStep after the step, also a failed one:
  // it drops tables that were never closed and releases the step's objects and texts.
  void BeginStep(ReportStep step);
  void SetByGroup(ByGroup by);
  void ClearByGroup();
  void EndStep();

  const ReportStep& Step() const { return step_; }
  const std::optional<ByGroup>& CurrentBy() const { return by_; }
  // The step's TITLE lines, trailing empty lines removed.
  std::vector<std::string> CurrentTitles() const;

  // Adds a graph (SVG) in order with the tables, stamped with the step, titles and BY group.
  void AddGraph(ReportGraph graph);

  // A failed method records what went wrong (naming the table, column or attribute) here and
  // passes it to the sink, if one is set; the status returned to the caller says only "failed".
  void SetErrorSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  const std::string& LastError() const { return lastError_; }

  // Tables dropped by EndStep because they were never closed (a failed step), over the run.
  int DroppedTables() const { return dropped_; }

  // ---- used by the method routines ----
  int Fail(int status, std::string message);
  host::ReportText* NewText(std::string text);
  template <typename T>
  T* Adopt(std::unique_ptr<T> object) {
    T* raw = object.get();
    Register(std::move(object));
    return raw;
  }
  void Destroy(host::ReportObject* object);
  void Commit(ReportTable table);

 private:
  void Register(std::unique_ptr<host::ReportObject> object);

  ReportStore* store_ = nullptr;
  host::ReportObject* root_ = nullptr;
  std::unique_ptr<host::ReportObject> rootOwner_;
  std::unordered_map<host::ReportObject*, std::unique_ptr<host::ReportObject>> objects_;
  std::vector<std::unique_ptr<host::ReportText>> texts_;
  ReportStep step_;
  std::optional<ByGroup> by_;
  std::function<void(const std::string&)> sink_;
  std::string lastError_;
  int dropped_ = 0;
};

// The operation table of the service (install it as HostOps::report).
const host::ReportOps* RuntimeReportOps();

// The text of a report text (empty for null).
std::string ReportTextString(const host::ReportText* text);

}  // namespace kav::runtime
