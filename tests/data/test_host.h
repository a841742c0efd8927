// Test host for the data pass and the concordance: an in-memory data set behind the data-set
// operations installed in a HostRuntime next to the runtime's utility files and sort, and a
// step fixture that sets up a ProcContext the way the run driver does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/analysis_data.h"
#include "data/data_pass.h"
#include "frame/module.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/core/host_runtime.h"

namespace kav::testing_host {

// A numeric data set: named columns, one row per observation (NaN = missing).
struct TestData {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  std::int64_t pos = -1;

  int Var(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  void AddColumn(const std::string& name, const std::vector<double>& values) {
    names.push_back(name);
    if (rows.empty()) rows.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) rows[i].push_back(values[i]);
  }
};

// One observation of a survival sample: time, event indicator (1 event, 0 censored), frequency
// (a whole number) and marker.
struct Obs {
  double t;
  int d;
  double f;
  double x;
};

// Columns t, e, x, x2 (a second marker, tied and correlated with x and t) and, with withFreq,
// the frequency w.
inline TestData ToData(const std::vector<Obs>& o, bool withFreq) {
  TestData d;
  std::vector<double> t, e, w, x, x2;
  for (const auto& r : o) {
    t.push_back(r.t);
    e.push_back(r.d);
    w.push_back(r.f);
    x.push_back(r.x);
    x2.push_back(std::floor(r.x * 0.7 + r.t * 0.1));
  }
  d.AddColumn("t", t);
  d.AddColumn("e", e);
  d.AddColumn("x", x);
  d.AddColumn("x2", x2);
  if (withFreq) d.AddColumn("w", w);
  return d;
}

// Replicates every record floor(f) times (adjacent, in record order), each with frequency 1.
inline std::vector<Obs> Replicate(const std::vector<Obs>& o) {
  std::vector<Obs> out;
  for (const auto& r : o) {
    for (int k = 0; k < static_cast<int>(r.f); ++k) out.push_back({r.t, r.d, 1, r.x});
  }
  return out;
}

inline TestData LoadCsv(const std::string& path) {
  TestData d;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
      if (ch == ',') {
        out.push_back(cur);
        cur.clear();
      } else if (ch != '"' && ch != '\r') {
        cur += ch;
      }
    }
    out.push_back(cur);
    return out;
  };
  d.names = split(line);
  for (auto& n : d.names) std::replace(n.begin(), n.end(), '.', '_');
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<double> row;
    for (const auto& f : split(line)) {
      row.push_back(f.empty() || f == "." ? std::numeric_limits<double>::quiet_NaN()
                                          : std::stod(f));
    }
    row.resize(d.names.size(), std::numeric_limits<double>::quiet_NaN());
    d.rows.push_back(row);
  }
  return d;
}

inline TestData* AsData(host::DataSet* ds) { return reinterpret_cast<TestData*>(ds); }

inline int VarCount(host::DataSet* ds) { return static_cast<int>(AsData(ds)->names.size()); }
inline int VarInfo(host::DataSet* ds, int number, host::VarDesc* out) {
  *out = host::VarDesc{};
  const TestData* d = AsData(ds);
  if (number < 1 || number > static_cast<int>(d->names.size())) return 1;
  const std::string& n = d->names[static_cast<std::size_t>(number - 1)];
  out->name = n.c_str();
  out->nameLen = static_cast<std::int16_t>(n.size());
  out->type = 1;
  out->length = 8;
  out->number = number;
  return 0;
}
inline int VarFind(host::DataSet* ds, const char* name, int len, int* number) {
  *number = AsData(ds)->Var(std::string(name, static_cast<std::size_t>(len)));
  return *number == 0 ? 1 : 0;
}
inline int Rewind(host::DataSet* ds) {
  AsData(ds)->pos = -1;
  return 0;
}
inline int NextObs(host::DataSet* ds) {
  TestData* d = AsData(ds);
  if (d->pos + 1 >= static_cast<std::int64_t>(d->rows.size())) return 0;
  ++d->pos;
  return 1;
}
inline double NumValue(host::DataSet* ds, int number) {
  const TestData* d = AsData(ds);
  return d->rows[static_cast<std::size_t>(d->pos)][static_cast<std::size_t>(number - 1)];
}
inline std::string DataName(host::DataSet*) { return "WORK.TEST"; }
inline std::int64_t ObsNumber(host::DataSet* ds) { return AsData(ds)->pos + 1; }

// The runtime with its own utility files and sort, and the test data-set operations.
struct TestHost {
  runtime::HostRuntime rt;
  TestHost() {
    host::HostOps& o = rt.ops();
    runtime::FillDataOps(o);
    // The test data set has numbers only; the runtime's text entries do not know it.
    o.textValue = nullptr;
    o.formattedValue = nullptr;
    o.varCount = VarCount;
    o.varInfo = VarInfo;
    o.varFind = VarFind;
    o.rewindGroup = Rewind;
    o.nextObs = NextObs;
    o.numValue = NumValue;
    o.dataSetName = DataName;
    o.obsNumber = ObsNumber;
    rt.MakeCurrent();
  }
  ~TestHost() { host::Install(nullptr); }
  std::vector<int> Numbers() {
    std::vector<int> v;
    for (const auto& e : rt.log().Entries()) v.push_back(e.number);
    return v;
  }
};

inline host::Statement Named(const char* name) {
  host::Statement s{};
  s.name = name;
  s.nameLen = static_cast<std::int32_t>(std::strlen(name));
  return s;
}

// One procedure step over a test data set: MODEL time*censor(values), FREQ, ROC PRED= vars.
struct Step {
  TestHost host;
  TestData data;
  RocInfo info{};
  ProcContext ctx{};
  std::vector<host::Statement> stmts;
  std::vector<double> censorValues;
  std::vector<std::string> labels;

  Step(TestData d, const std::string& time, const std::string& censor,
       std::vector<double> censorVals, const std::vector<std::string>& preds,
       const std::string& freq = "")
      : data(std::move(d)), censorValues(std::move(censorVals)), labels(preds) {
    mcn_main(&host.rt.controlBlock(), nullptr);
    info.timeLimit = -1;
    ctx.rocInfo = &info;
    if (kavrskbr(&ctx) != 0) throw std::runtime_error("module entry failed");
    ctx.components->inputData = reinterpret_cast<host::DataSet*>(&data);
    ctx.components->noCurrentModel = 1;
    if (!freq.empty()) ctx.freqVar = static_cast<std::uint32_t>(data.Var(freq));
    stmts.reserve(preds.size() + 2);
    stmts.push_back(Named(""));
    host::Statement m = Named("MODEL");
    m.timeVar = data.Var(time);
    if (!censor.empty()) {
      m.hasCensor = 1;
      m.censorVar = data.Var(censor);
      m.censorCount = static_cast<std::int32_t>(censorValues.size());
      m.censorValues = censorValues.data();
    }
    stmts.push_back(m);
    for (const auto& p : preds) {
      host::Statement r = Named("ROC");
      r.optionBits = 0x40;
      r.varNumber = data.Var(p);
      r.label = labels.back().c_str();
      stmts.push_back(r);
    }
    for (std::size_t i = 0; i + 1 < stmts.size(); ++i) stmts[i].next = &stmts[i + 1];
    for (std::size_t i = 0; i < preds.size(); ++i) {
      stmts[i + 2].label = labels[i].c_str();
      stmts[i + 2].labelLen = static_cast<std::int32_t>(labels[i].size());
    }
    host.rt.processBlock().statements = &stmts[0];
    if (zrskreadsources(&ctx, &stmts[0]) != 0) throw std::runtime_error("read sources failed");
  }
  ~Step() {
    Activate();
    if (ctx.ops != nullptr) rskTerminate(&ctx);
  }
  // Makes this step's runtime the installed host (several steps may be alive in one test).
  void Activate() {
    host.rt.MakeCurrent();
    mcn_main(&host.rt.controlBlock(), nullptr);
  }
  host::Statement* Model() { return &stmts[1]; }
  // The run set-up and the data pass, as the run driver does them.
  int DataPass() {
    if (int rc = zrsksetp(&ctx); rc != 0) return rc;
    return zrskdta(&ctx, Model());
  }
};

}  // namespace kav::testing_host
