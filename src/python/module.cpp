// The Python extension module `kav._kav`: hands data frames' columns to a script run as library
// members in memory and returns what the run produced as Python values (numpy arrays for
// numeric columns). The Python package `kav` builds its API on this one entry.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "fit/aft_distribution.h"
#include "python/design_rows.h"
#include "python/partition.h"
#include "python/script_run.h"
#include "runtime/data/data_error.h"
#include "runtime/data/var_names.h"

namespace py = pybind11;

namespace {

using kav::runtime::MemoryDataSet;

const char* SeverityName(kav::runtime::Severity s) {
  switch (s) {
    case kav::runtime::Severity::Note: return "note";
    case kav::runtime::Severity::Warning: return "warning";
    case kav::runtime::Severity::Error: return "error";
  }
  return "note";
}

py::array_t<double> ToArray(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// One member's columns: (name, numpy float64 array) for numeric columns, (name, list of str or
// None) for text. The Python layer has converted every other type; what arrives here is checked
// again so that a wrong argument is an exception, never a wrong read.
std::shared_ptr<const MemoryDataSet> ToMember(const std::string& member, const py::list& columns,
                                              py::list& keepAlive) {
  auto data = std::make_shared<MemoryDataSet>();
  for (const py::handle item : columns) {
    auto pair = item.cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("data member " + member + ": a column must be (name, values)");
    const std::string name = pair[0].cast<std::string>();
    py::object values = pair[1];
    try {
      if (py::isinstance<py::array>(values)) {
        auto arr = values.cast<py::array>();
        if (arr.ndim() != 1 || !py::isinstance<py::array_t<double>>(arr) ||
            (arr.flags() & py::array::c_style) == 0) {
          throw py::value_error("data member " + member + ", column '" + name +
                                "': a numeric column must be a one-dimensional contiguous float64 array");
        }
        keepAlive.append(arr);
        data->AddNumeric(name, static_cast<const double*>(arr.data()), arr.shape(0), nullptr);
      } else {
        kav::runtime::TextColumn text;
        for (const py::handle v : values.cast<py::list>()) {
          if (v.is_none()) {
            text.Append("");
          } else {
            text.Append(v.cast<std::string>());
          }
        }
        data->AddText(name, std::move(text));
      }
    } catch (const kav::runtime::DataError& e) {
      throw py::value_error("data member " + member + ": " + e.what());
    }
  }
  return data;
}

py::object ByValues(const std::optional<kav::runtime::ByGroup>& by) {
  if (!by) return py::none();
  py::list values;
  for (const auto& v : by->values) {
    py::object raw;
    if (const double* d = std::get_if<double>(&v.value)) {
      raw = py::float_(*d);
    } else {
      raw = py::str(std::get<std::string>(v.value));
    }
    values.append(py::make_tuple(v.name, raw, v.formatted));
  }
  py::dict d;
  d["index"] = by->index;
  d["line"] = by->line;
  d["values"] = values;
  return d;
}

py::dict TableDict(const kav::runtime::ReportTable& t) {
  py::dict d;
  d["name"] = t.name;
  d["path"] = t.path;
  d["title"] = t.title;
  d["title2"] = t.title2;
  d["titles"] = t.titles;
  d["step"] = t.step;
  d["procedure"] = t.procedure;
  d["graph_data"] = t.graphData;
  d["by"] = ByValues(t.by);
  d["notes"] = t.notes;
  py::list columns;
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    const auto& col = t.columns[c];
    py::dict cd;
    cd["name"] = col.name;
    cd["label"] = col.label;
    cd["type"] = col.type == kav::runtime::ColumnType::Character
                     ? "character"
                     : (col.type == kav::runtime::ColumnType::Integer ? "integer" : "double");
    if (col.type == kav::runtime::ColumnType::Character) {
      cd["values"] = t.data[c].texts;
    } else {
      cd["values"] = ToArray(t.data[c].numbers);
    }
    columns.append(cd);
  }
  d["columns"] = columns;
  py::dict dyn;
  for (const auto& v : t.dynamics) {
    std::visit([&](const auto& x) { dyn[py::str(v.name)] = x; }, v.value);
  }
  d["dynamics"] = dyn;
  return d;
}

py::list OutputColumns(const kav::runtime::DataTable& t) {
  py::list columns;
  for (int i = 0; i < t.VarCount(); ++i) {
    const auto& v = t.Var(i);
    py::object values;
    if (v.type == kav::runtime::kNumeric) {
      const auto span = t.NumColumn(i);
      values = ToArray(std::vector<double>(span.begin(), span.end()));
    } else {
      py::list texts;
      for (std::int64_t r = 0; r < t.Rows(); ++r) texts.append(py::str(std::string(t.Text(i, r))));
      values = texts;
    }
    columns.append(py::make_tuple(v.name, values));
  }
  return columns;
}

py::dict ResultDict(const kav::python::ScriptResult& r) {
  py::dict d;
  d["status"] = r.status;
  d["interrupted"] = r.interrupted;
  py::list log;
  for (const auto& e : r.log) {
    log.append(py::make_tuple(e.catalog, e.number, SeverityName(e.severity), e.text, e.step,
                              kav::runtime::FormatLogLine(e)));
  }
  d["log"] = log;
  py::list tables, graphs, items;
  for (const auto& t : r.reports.Tables()) tables.append(TableDict(t));
  for (const auto& g : r.reports.Graphs()) {
    py::dict gd;
    gd["name"] = g.name;
    gd["path"] = g.path;
    gd["title"] = g.title;
    gd["svg"] = g.svg;
    gd["step"] = g.step;
    gd["procedure"] = g.procedure;
    gd["by"] = ByValues(g.by);
    graphs.append(gd);
  }
  for (const auto& it : r.reports.Items()) {
    items.append(py::make_tuple(it.kind == kav::runtime::ReportStore::Item::Table ? "table" : "graph", it.index));
  }
  d["tables"] = tables;
  d["graphs"] = graphs;
  d["items"] = items;
  d["listing"] = r.listing;
  d["html"] = r.html;
  d["json"] = r.json;
  py::list outputs;
  for (const auto& o : r.outputs) outputs.append(py::make_tuple(o.name, OutputColumns(*o.table)));
  d["outputs"] = outputs;
  return d;
}

// Runs the script with the GIL released. The run goes on in a thread of its own while this
// one looks for a pending signal every 50 ms: Ctrl-C sets the run's interrupt flag, the run
// ends at its next check (removing what it had written to WORK with the session), and the
// KeyboardInterrupt is raised here.
py::dict Run(const std::string& script, const py::list& members, const std::string& sampleDir,
             int threads, int cpuCount) {
  kav::python::ScriptRequest request;
  request.script = script;
  request.sampleDir = sampleDir;
  request.threads = threads;
  request.cpuCount = cpuCount;
  py::list keepAlive;
  for (const py::handle m : members) {
    auto pair = m.cast<py::tuple>();
    const std::string name = pair[0].cast<std::string>();
    request.members.emplace_back(name, ToMember(name, pair[1].cast<py::list>(), keepAlive));
  }
  std::atomic<bool> interrupt{false};
  request.interrupt = &interrupt;
  kav::python::ScriptResult result;
  bool signalled = false;
  {
    py::gil_scoped_release release;
    auto run = std::async(std::launch::async, [&] { return kav::python::RunScript(request); });
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (signalled) continue;
      py::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        signalled = true;
        interrupt.store(true);
      }
    }
    try {
      result = run.get();
    } catch (const kav::runtime::DataError& e) {
      py::gil_scoped_acquire acquire;
      if (signalled) PyErr_Clear();
      throw py::value_error(e.what());
    }
  }
  if (signalled) throw py::error_already_set();
  return ResultDict(result);
}

// The design rows of `rows` under the model of `statements` levelized on `levels` (kav.dask's
// Cox fit with CLASS variables): {"names", "labels", "x" (rows x parameters, NaN rows not
// usable)}; ValueError with the run's messages when the model cannot be formed.
py::dict Design(const std::string& statements, const py::list& levels, const py::list& rows) {
  kav::python::DesignRequest request;
  request.statements = statements;
  py::list keepAlive;
  request.levels = ToMember("levels", levels, keepAlive);
  request.rows = ToMember("rows", rows, keepAlive);
  kav::python::DesignResult r;
  {
    py::gil_scoped_release release;
    r = kav::python::DesignRows(request);
  }
  if (!r.ok) throw py::value_error(r.error);
  const auto p = static_cast<py::ssize_t>(r.names.size());
  py::array_t<double> x({static_cast<py::ssize_t>(r.rows), p});
  std::copy(r.x.begin(), r.x.end(), x.mutable_data());
  py::dict out;
  out["names"] = r.names;
  out["labels"] = r.labels;
  out["x"] = x;
  return out;
}

// PROC HAZFIT's tables of fits made elsewhere (kav.dask): the script's HAZFIT step levelizes
// its data as usual and takes each BY group's counts and fit from `fits` (dicts: read, used,
// freq_read, freq_used, events, status, iterations, rel_gradient, loglik0, loglik, score,
// estimate, cov (p x p)). The result as kav.run's.
py::dict HazfitTables(const std::string& script, const py::list& members, const py::list& fits) {
  kav::python::ScriptRequest request;
  request.script = script;
  py::list keepAlive;
  for (const py::handle m : members) {
    auto pair = m.cast<py::tuple>();
    const std::string name = pair[0].cast<std::string>();
    request.members.emplace_back(name, ToMember(name, pair[1].cast<py::list>(), keepAlive));
  }
  std::vector<kav::procs::GivenCoxFit> given;
  for (const py::handle h : fits) {
    auto d = h.cast<py::dict>();
    kav::procs::GivenCoxFit g;
    g.read = d["read"].cast<std::int64_t>();
    g.used = d["used"].cast<std::int64_t>();
    g.freqRead = d["freq_read"].cast<double>();
    g.freqUsed = d["freq_used"].cast<double>();
    kav::fit::CoxFit& f = g.fit;
    f.status = d["status"].cast<int>();
    f.iterations = d["iterations"].cast<int>();
    f.relGradient = d["rel_gradient"].cast<double>();
    f.events = d["events"].cast<double>();
    f.logLik0 = d["loglik0"].cast<double>();
    f.logLik = d["loglik"].cast<double>();
    f.scoreChiSq = d["score"].cast<double>();
    f.estimate = d["estimate"].cast<std::vector<double>>();
    const std::size_t p = f.estimate.size();
    auto cov = d["cov"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    if (static_cast<std::size_t>(cov.size()) != p * p) throw py::value_error("fits: cov must be p x p");
    f.cov.assign(cov.data(), cov.data() + p * p);
    f.covPacked.clear();
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b <= a; ++b) f.covPacked.push_back(f.cov[a * p + b]);
    f.aliased.assign(p, 0);
    f.unbounded.assign(p, 0);
    f.df = static_cast<int>(p);
    f.lrChiSq = 2.0 * (f.logLik - f.logLik0);
    f.waldChiSq = d["wald"].cast<double>();
    given.push_back(std::move(g));
  }
  kav::python::ScriptResult result;
  {
    py::gil_scoped_release release;
    result = kav::python::GivenFitTables(std::move(request), std::move(given));
  }
  return ResultDict(result);
}

}  // namespace

PYBIND11_MODULE(_kav, m) {
  m.doc() = "The kav engine: script runs with data sets in memory.";
  kav::python::BindPartitionKernels(m);
  m.def("run", &Run, py::arg("script"), py::arg("members"), py::arg("sample_dir"),
        py::arg("threads") = -1, py::arg("cpu_count") = -1,
        "Runs a script; members: [(name, [(column, float64 array | list of str/None)])].");
  m.def("design_rows", &Design, py::arg("statements"), py::arg("levels"), py::arg("rows"),
        "Design rows of `rows` under the model of CLASS/MODEL statements levelized on `levels`.");
  m.def("hazfit_tables", &HazfitTables, py::arg("script"), py::arg("members"), py::arg("fits"),
        "PROC HAZFIT's tables of Cox fits made elsewhere, one per BY group.");
  m.def("v7_names",
        [](const std::vector<std::string>& raw) {
          std::vector<std::string> names;
          for (std::size_t i = 0; i < raw.size(); ++i) {
            names.push_back(kav::runtime::MakeV7Name(raw[i], static_cast<int>(i) + 1));
          }
          kav::runtime::MakeNamesUnique(names);
          return names;
        },
        py::arg("raw"), "The names columns get under VALIDVARNAME=V7, as a CSV header's.");
  m.def("aft_distributions",
        [] {
          std::vector<std::string> names;
          for (const kav::fit::AftDistribution* d : kav::fit::AftDistributions()) names.emplace_back(d->name);
          return names;
        },
        "The DIST= names of PROC AFTFIT, in upper case, from the engine's table of distributions.");
}
