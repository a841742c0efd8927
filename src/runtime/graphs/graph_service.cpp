// The graph service: data table lookup, template dispatch, filing of the SVG in the report, and
// the GraphOps routines over the current service.
#include "runtime/graphs/graph_service.h"

#include "runtime/graphs/graph_templates.h"

namespace kav::runtime {

namespace {

// A single process-wide pointer, reached through a function-local static, holds the service that
// the GraphOps table calls.
GraphService*& CurrentService() {
  static GraphService* current = nullptr;
  return current;
}

// For example, "Survroc.Graphics.AUCPlot" gives "AUCPlot", and a path without a dot is returned
// whole.
std::string_view LastComponent(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Only space characters are trimmed.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The path before the template part: "Survroc.Graphics.AUCPlot" -> "Survroc".
std::string_view PathPrefix(std::string_view path) {
  const std::size_t g = path.find(".Graphics.");
  if (g != std::string_view::npos) return path.substr(0, g);
  // "Graphics.AUCPlot" has no prefix. For other paths the prefix is everything before the last
  // dot, and a path without a dot has none.
  if (path.rfind("Graphics.", 0) == 0) return {};
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

}  // namespace

GraphService::GraphService(ReportService* reports) : reports_(reports) { MakeCurrent(); }

GraphService::~GraphService() {
  // A service clears the pointer only while it is still current, so destroying an older service
  // leaves a newer current one in place.
  if (CurrentService() == this) CurrentService() = nullptr;
}

void GraphService::MakeCurrent() { CurrentService() = this; }
GraphService* GraphService::Current() { return CurrentService(); }

// Always returns 1, so callers can write `return Fail(...)`.
int GraphService::Fail(std::string message) {
  lastError_ = std::move(message);
  if (sink_) sink_(lastError_);
  return 1;
}

// The description is accepted but not stored. A name of only blanks is refused.
int GraphService::OpenGroup(std::string_view name, std::string_view) {
  const std::string_view n = TrimBlanks(name);
  if (n.empty()) return Fail("opening a graph group: the group has no name");
  groups_.emplace_back(n);
  return 0;
}

int GraphService::CloseGroup() {
  if (groups_.empty()) return Fail("closing a graph group: no graph group is open");
  groups_.pop_back();
  return 0;
}

const ReportTable* GraphService::CurrentData() const {
  if (reports_ == nullptr || reports_->Store() == nullptr) return nullptr;
  const int step = reports_->Step().number;
  const auto& tables = reports_->Store()->Tables();
  // Scans from the back, so the latest table whose step number matches the running step wins.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (it->step == step) return &*it;
  }
  return nullptr;
}

int GraphService::Render(std::string_view templatePath, std::string_view graphName,
                         std::string_view description, std::string_view label,
                         std::vector<DynamicValue> vars) {
  templatePath = TrimBlanks(templatePath);
  graphName = TrimBlanks(graphName);
  GraphRequest req;
  req.templateName = std::string(LastComponent(templatePath));
  req.graphName = graphName.empty() ? req.templateName : std::string(graphName);
  req.data = CurrentData();
  req.vars = std::move(vars);
  // The counter grows before any failure check, so every render attempt of this service gets a
  // distinct prefix: kavg1, kavg2 and so on.
  req.idPrefix = "kavg" + std::to_string(++rendered_);
  if (auto it = plotOptions_.find(req.graphName); it != plotOptions_.end()) req.options = it->second;
  if (reports_ == nullptr) {
    return Fail("graph " + req.graphName + ": no report service to add the graph to");
  }
  GraphOutcome out = RenderGraphTemplate(req);
  if (!out.error.empty()) return Fail(std::move(out.error));

  ReportGraph g;
  g.name = req.graphName;
  std::string path(PathPrefix(templatePath));
  // For example, template "Survroc.Graphics.AUCPlot" with groups Roc and Fit and no graph name
  // gives the path "Survroc.Roc.Fit.AUCPlot".
  for (const std::string& group : groups_) path += (path.empty() ? "" : ".") + group;
  g.path = path + (path.empty() ? "" : ".") + req.graphName;
  // A label of only blanks counts as absent, and the description is used as the title instead.
  g.title = std::string(TrimBlanks(label).empty() ? TrimBlanks(description) : TrimBlanks(label));
  g.svg = std::move(out.svg);
  reports_->AddGraph(std::move(g));
  return 0;
}

namespace {

// With no current service the operation returns 1, and no error is recorded anywhere.
int OpsOpenGroup(std::string_view name, std::string_view description) {
  GraphService* s = GraphService::Current();
  return s == nullptr ? 1 : s->OpenGroup(name, description);
}

int OpsCloseGroup() {
  GraphService* s = GraphService::Current();
  return s == nullptr ? 1 : s->CloseGroup();
}

int OpsRender(std::string_view templatePath, std::string_view graphName,
              std::string_view description, std::string_view label, const host::GraphVar* vars,
              int nvars) {
  GraphService* s = GraphService::Current();
  if (s == nullptr) return 1;
  std::vector<DynamicValue> list;
  // A null array is treated as having no variables, whatever nvars says.
  for (int i = 0; i < nvars && vars != nullptr; ++i) {
    const host::GraphVar& v = vars[i];
    DynamicValue d;
    d.name = std::string(v.name);
    switch (v.kind) {
      case host::GraphVar::Text: d.value = std::string(v.text); break;
      case host::GraphVar::Double: d.value = v.d; break;
      case host::GraphVar::Integer: d.value = v.i; break;
    }
    list.push_back(std::move(d));
  }
  return s->Render(templatePath, graphName, description, label, std::move(list));
}

// The initializer order must follow the member order of host::GraphOps: open group, close group,
// render.
const host::GraphOps kOps = {OpsOpenGroup, OpsCloseGroup, OpsRender};

}  // namespace

// Points at a static table, which stays valid for the whole run of the program.
const host::GraphOps* RuntimeGraphOps() { return &kOps; }

}  // namespace kav::runtime
