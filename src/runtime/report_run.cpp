// Wiring of the report service into a session: step and BY-group state, and rendering.
#include "runtime/report_run.h"

#include <filesystem>

#include "runtime/data/atomic_file.h"
#include "runtime/data/by_groups.h"
#include "runtime/report/render_html.h"
#include "runtime/report/render_json.h"
#include "runtime/report/render_listing.h"

namespace kav::runtime {

ReportRun::ReportRun(Session& session) : session_(session) {
  service_ = std::make_unique<ReportService>(&store_);
  service_->MakeCurrent();
  session_.runtime().ops().report = RuntimeReportOps();
  session_.reportHandle = service_->Handle();
  service_->SetErrorSink([this](const std::string& text) { session_.Error(text); });
  graphs_ = std::make_unique<GraphService>(service_.get());
  session_.runtime().ops().graph = RuntimeGraphOps();
  graphs_->SetErrorSink([this](const std::string& text) { session_.Error(text); });
  session_.onStepStart = [this](const ProcStep& step) {
    ReportStep rs;
    rs.number = session_.StepNumber();
    rs.procedure = step.proc.upper;
    rs.titles = [this] {
      std::vector<std::string> t(session_.runtime().titles().begin(),
                                 session_.runtime().titles().end());
      return t;
    };
    service_->BeginStep(std::move(rs));
  };
  session_.onStepEnd = [this](const ProcStep&, int) {
    graphs_->EndStep();
    service_->EndStep();
  };
  session_.onByGroup = [this](const ByGroups* groups, const DataView* view) {
    if (groups == nullptr || view == nullptr || groups->ByCount() == 0) {
      service_->ClearByGroup();
      return;
    }
    ByGroup by;
    by.index = static_cast<int>(groups->GroupNumber());
    by.line = groups->ByLine();
    const auto& spec = groups->Spec();
    for (int k = 0; k < groups->ByCount(); ++k) {
      ByValue v;
      v.name = spec.vars[static_cast<std::size_t>(k)].name;
      const auto& var = view->Var(groups->VarIndices()[static_cast<std::size_t>(k)]);
      if (var.type == kNumeric) {
        v.value = groups->NumValue(k);
      } else {
        v.value = std::string(groups->TextValue(k));
      }
      v.formatted = groups->FormattedValue(k);
      by.values.push_back(std::move(v));
    }
    service_->SetByGroup(std::move(by));
  };
}

ReportRun::~ReportRun() {
  session_.onStepStart = nullptr;
  session_.onStepEnd = nullptr;
  session_.onByGroup = nullptr;
  session_.reportHandle = nullptr;
  session_.runtime().ops().report = nullptr;
  session_.runtime().ops().graph = nullptr;
}

RenderOptions ReportRun::RenderOpts() const {
  RenderOptions o;
  o.lineSize = session_.runtime().options().lineSize;
  const FormatCatalog* catalog = &session_.formats();
  o.formatNumber = [catalog](const ColumnFormat& f, double v) -> std::optional<std::string> {
    if (f.name.empty()) return std::nullopt;
    FormatSpec spec;
    spec.name = f.name;
    spec.width = f.width;
    spec.decimals = f.decimals < 0 ? 0 : f.decimals;
    try {
      return FormatNumber(spec, v, catalog);
    } catch (...) {
      return std::nullopt;
    }
  };
  return o;
}

std::string ReportRun::Listing() const { return RenderListing(store_, RenderOpts()); }
std::string ReportRun::Html() const { return RenderHtml(store_, RenderOpts()); }
std::string ReportRun::Json() const { return RenderJson(store_, session_.log().Entries()); }

bool ReportRun::WriteSvgs(const std::string& dir, std::string* error) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create the directory " + dir + ": " + ec.message();
    return false;
  }
  int n = 0;
  for (const ReportGraph& g : store_.Graphs()) {
    const std::string path = dir + "/" + std::to_string(++n) + "-" + g.name + ".svg";
    if (!WriteFileAtomically(path, g.svg, error)) return false;
  }
  return true;
}

}  // namespace kav::runtime
