// Wiring of the report service into a session: step and BY-group state, and rendering.
#include "runtime/report_run.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "runtime/data/atomic_file.h"
#include "runtime/data/by_groups.h"
#include "runtime/report/render_html.h"
#include "runtime/report/render_json.h"
#include "runtime/report/render_listing.h"

namespace kav::runtime {

namespace {

// The local date and time of now, or of SOURCE_DATE_EPOCH (seconds since 1970, the convention
// of reproducible builds) when it is set, so that a report can be made byte for byte again.
std::string RunTime() {
  std::time_t t = std::time(nullptr);
  // The variable is used only when the whole string is a non-negative integer; "12abc" or "-5"
  // leaves the current time.
  if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH"); fixed != nullptr && *fixed != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(fixed, &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0) t = static_cast<std::time_t>(v);
  }
  std::tm tm{};
  // A time that cannot be converted, or text too long for the buffer (strftime then returns 0),
  // yields an empty creation time.
  if (localtime_r(&t, &tm) == nullptr) return "";
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(text, n);
}

}  // namespace

// The service is built on store_, made current and installed before the hooks are set, and the
// graph service is created on top of it. The hooks capture this, so they are valid only while this
// object lives.
ReportRun::ReportRun(Session& session) : session_(session), created_(RunTime()) {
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
    stepNames_[rs.number] = "PROC " + step.proc.upper;
    // The titles are read from the session each time the service calls this, not copied when the
    // step starts.
    rs.titles = [this] {
      std::vector<std::string> t(session_.runtime().titles().begin(),
                                 session_.runtime().titles().end());
      return t;
    };
    service_->BeginStep(std::move(rs));
  };
  session_.onStepEnd = [this](const ProcStep&, int) {
    // The graph service ends its step before the report service releases the step's objects and
    // texts.
    graphs_->EndStep();
    service_->EndStep();
  };
  session_.onByGroup = [this](const ByGroups* groups, const DataView* view) {
    // With no grouping or no data view, the BY state is cleared so that later tables carry no BY
    // group.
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
      // Numeric BY values keep the raw number (NaN for missing); character ones keep a copy of the
      // text.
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
  // Unhooks every callback and operation table that points at this object or its services, so the
  // session cannot call into them after destruction.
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
    // An empty format name (w.d or no format) returns nullopt and leaves the number to the
    // renderer's own formatting. Missing decimals become 0, and any exception from the catalog
    // also yields nullopt.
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
void ReportRun::SetRunInfo(std::string script, std::string producer) {
  script_ = std::move(script);
  producer_ = std::move(producer);
}

std::string ReportRun::Html() const {
  HtmlRunInfo run;
  run.script = script_;
  run.dataSets = session_.libraries().ReadNames();
  run.created = created_;
  run.producer = producer_;
  run.log = session_.log().Entries();
  run.stepNames = stepNames_;
  // Without a script name the page title is just "kav report".
  return RenderHtml(store_, RenderOpts(), script_.empty() ? "kav report" : script_ + " - kav report",
                    &run);
}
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
    // Files are numbered from 1 in store order, so the second graph, AUCPlot, becomes
    // DIR/2-AUCPlot.svg. The first failed write returns false and leaves the earlier files in
    // place.
    const std::string path = dir + "/" + std::to_string(++n) + "-" + g.name + ".svg";
    if (!WriteFileAtomically(path, g.svg, error)) return false;
  }
  return true;
}

}  // namespace kav::runtime
