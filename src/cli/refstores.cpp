// kav-refstores: writes model stores for the reference fits (Cox and AFT models fitted by R on
// the sample data sets, peers/fits.csv) so that scripts can evaluate them with ROC SOURCE= or
// RESTORE=. Every case and method of the file becomes DIR/<case>_<method>.kst, e.g.
// lung_cox_breslow.kst.
//   kav-refstores FITS.csv DIR [CASE ...]
// With --spec, one store is written for a model described in a small text file (used by the
// benchmarks): lines "data=lib.name" or "data='file.csv'", "dir=DIR", "store=name",
// "created=PROC HAZFIT", "class=a b", "effects=x a b", "intercept=1",
// "term=NAME ESTIMATE [STDERR]".
//   kav-refstores --spec FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fit/aft_distribution.h"
#include "procs/coef_store.h"
#include "runtime/data/atomic_file.h"
#include "runtime/session.h"

namespace {

// The model shape of one sample data set: its class variables, effects in model order, and
// response variables.
struct CaseModel {
  std::vector<std::string> classes, effects, responses;
};

// Built once on first call. Only these three case names are accepted; fit rows for any other case
// are skipped.
const std::map<std::string, CaseModel>& Cases() {
  static const std::map<std::string, CaseModel> cases = {
      {"lung", {{"ph_ecog"}, {"age", "sex", "ph_ecog", "wt_loss"}, {"time", "status"}}},
      {"veteran", {{"trt", "celltype"}, {"trt", "celltype", "karno", "diagtime", "age", "prior"}, {"time", "status"}}},
      {"pbc", {{"sex", "edema"}, {"age", "sex", "edema", "bili", "albumin", "protime"}, {"time", "status"}}},
  };
  return cases;
}

// Splits one CSV line at commas outside double quotes. Quote characters and carriage returns are
// dropped, and a quoted comma stays in the field: a,"b,c",d gives a, b,c and d. An empty line
// gives one empty field.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') cur += c;
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// The --spec mode.
int FromSpec(const char* path) {
  // Reads the model description line by line into one CoefficientModel, then writes it as one
  // store.
  std::ifstream in(path);
  if (!in) {
    std::cerr << "kav-refstores: cannot read " << path << "\n";
    return 1;
  }
  kav::procs::CoefficientModel m;
  m.createdBy = "PROC HAZFIT";
  // A single term map; every term line goes into terms[0].
  m.terms.resize(1);
  // The defaults apply when the file has no dir or store line.
  std::string dir = ".", store = "model", line;
  const auto words = [](const std::string& v) {
    std::vector<std::string> out;
    std::istringstream ss(v);
    for (std::string w; ss >> w;) out.push_back(w);
    return out;
  };
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Skips blank lines, lines starting with '#', and lines without '='. Key and value are split
    // at the first '=' with no trimming, so "dir = x" has the key "dir ".
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "data") m.data = value;
    else if (key == "dir") dir = value;
    else if (key == "store") store = value;
    else if (key == "created") m.createdBy = value;
    else if (key == "class") m.classes = words(value);
    else if (key == "effects") m.effects = words(value);
    else if (key == "intercept") m.intercept = value == "1";
    else if (key == "term") {
      const auto w = words(value);
      // A term needs a name and an estimate. The standard error defaults to 1.0, and a repeated
      // name overwrites the earlier entry.
      if (w.size() < 2) continue;
      m.terms[0][w[0]] = {std::stod(w[1]), w.size() > 2 ? std::stod(w[2]) : 1.0};
    }
  }
  // A session with no sample directory of its own. The sample library is assigned explicitly so
  // data= can name it, and OUT points at dir, where the store is written as out.<store>.
  kav::runtime::Session s("");
  s.libraries().AssignSampleLibrary(KAV_SAMPLE_DIR);
  s.libraries().Assign("OUT", dir);
  std::string error;
  if (!kav::procs::WriteCoefficientStore(s, m, "out." + store, &error)) {
    std::cerr << "kav-refstores: " << error << "\n";
    return 1;
  }
  return 0;
}

// Exits with 2 on a bad fault setting or usage, and 1 when the fits file is unreadable or any
// store fails.
int main(int argc, char** argv) {
  // As kav: temporary files go on SIGINT/SIGTERM, and KAV_FAULT_WRITE fails a chosen write.
  kav::runtime::InstallTerminationCleanup();
  if (std::string error; !kav::runtime::SetWriteFaultFromEnvironment(&error)) {
    std::cerr << "kav-refstores: " << error << "\n";
    return 2;
  }
  // --spec is recognized only with exactly one file after it.
  if (argc == 3 && std::string(argv[1]) == "--spec") return FromSpec(argv[2]);
  if (argc < 3) {
    std::cerr << "usage: kav-refstores FITS.csv DIR [CASE ...]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "kav-refstores: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::set<std::string> wanted;
  // Case names after DIR restrict the output; with none, every known case is written.
  for (int i = 3; i < argc; ++i) wanted.insert(argv[i]);
  // (case, method) -> term -> (estimate, stderr); scale per (case, method).
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::pair<double, double>>> terms;
  std::map<std::pair<std::string, std::string>, double> scale;
  std::string line;
  // The first line is a header and is discarded.
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto f = SplitCsv(line);
    // Each row must have five fields: case, method, term, statistic, value.
    if (f.size() != 5 || Cases().count(f[0]) == 0) continue;
    if (!wanted.empty() && wanted.count(f[0]) == 0) continue;
    const auto key = std::make_pair(f[0], f[1]);
    const double v = std::stod(f[4]);
    // Scale estimates are kept per (case, method) apart from the terms. Log(scale), empty term
    // names, and statistics other than Estimate and StdErr are dropped. A term with no StdErr row
    // keeps the 0 that operator[] starts the pair with.
    if (f[2] == "Scale" && f[3] == "Estimate") {
      scale[key] = v;
    } else if (!f[2].empty() && f[2] != "Scale" && f[2] != "Log(scale)" && (f[3] == "Estimate" || f[3] == "StdErr")) {
      auto& t = terms[key][f[2]];
      (f[3] == "Estimate" ? t.first : t.second) = v;
    }
  }
  kav::runtime::Session s("");
  s.libraries().AssignSampleLibrary(KAV_SAMPLE_DIR);
  s.libraries().Assign("OUT", argv[2]);
  int failures = 0;
  // One store per (case, method) that has at least one term; a key with only a Scale row writes
  // nothing.
  for (const auto& [key, t] : terms) {
    const auto& [caseName, method] = key;
    const CaseModel& cm = Cases().at(caseName);
    kav::procs::CoefficientModel m;
    m.data = "kavhelp." + caseName;
    m.classes = cm.classes;
    m.effects = cm.effects;
    m.responses = cm.responses;
    m.terms.push_back(t);
    // Methods starting with "cox-" are Cox fits: ties code 2 for cox-efron, 1 for any other cox-
    // method.
    if (method.rfind("cox-", 0) == 0) {
      m.createdBy = "PROC HAZFIT";
      m.ties = method == "cox-efron" ? 2 : 1;
    } else {
      m.createdBy = "PROC AFTFIT";
      m.intercept = true;
      // The distribution name is the text after the first '-', e.g. "aft-weibull" looks up
      // "weibull".
      const kav::fit::AftDistribution* d = kav::fit::FindAftDistribution(method.substr(method.find('-') + 1));
      if (d == nullptr) {
        std::cerr << "kav-refstores: " << caseName << ": the method " << method << " names no AFT distribution\n";
        ++failures;
        continue;
      }
      m.distribution = kav::fit::StoredCode(d->id);
      // With no Scale row for this fit, the scale is 1.0.
      m.scale = scale.count(key) != 0 ? scale.at(key) : 1.0;
    }
    // Dashes become underscores: lung and cox-breslow give lung_cox_breslow.
    std::string name = caseName + "_" + method;
    for (char& c : name)
      if (c == '-') c = '_';
    std::string error;
    if (!kav::procs::WriteCoefficientStore(s, m, "out." + name, &error)) {
      std::cerr << "kav-refstores: " << name << ": " << error << "\n";
      ++failures;
    }
  }
  // A failed store does not stop the others, but any failure makes the exit status 1.
  return failures == 0 ? 0 : 1;
}
