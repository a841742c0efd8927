// Test fixtures: CSV reading, reference-coded designs, and the R reference fits.
#include "reference_data.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kav::fit::testing {

namespace {
// Splits one CSV record into fields and honours double quotes. Inside quotes a doubled quote gives
// one literal quote and commas stay in the field. Outside quotes carriage returns are dropped, so
// CRLF files read like LF ones. The last field is always pushed, so "a,,b" gives three fields and
// an empty line gives one empty field.
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}
// BuildDesign drops any row where one of its model variables is empty, "NA" or ".".
bool Missing(const std::string& s) { return s.empty() || s == "NA" || s == "."; }
}  // namespace

// Linear search over the header. A name that appears twice resolves to its first column, and an
// unknown name throws instead of yielding an empty column.
const std::vector<std::string>& Table::Col(const std::string& name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return cols[i];
  throw std::runtime_error("no column " + name);
}

Table ReadCsv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Table t;
  std::string line;
  // Leading lines starting with '#' are a header comment (how the file was made).
  while (std::getline(in, line) && !line.empty() && line[0] == '#') {
  }
  // After the skip loop, line holds the first line that is not a comment, and it becomes the
  // header. An empty line also ends the loop and is then taken as the header.
  t.names = SplitCsvLine(line);
  t.cols.resize(t.names.size());
  while (std::getline(in, line)) {
    // Blank lines are skipped, not read as a row of missing values.
    if (line.empty()) continue;
    std::vector<std::string> f = SplitCsvLine(line);
    // Short rows are padded with empty (missing) fields and long rows are cut. This keeps every
    // column the same length, which Rows() relies on.
    f.resize(t.names.size());
    for (std::size_t i = 0; i < f.size(); ++i) t.cols[i].push_back(f[i]);
  }
  return t;
}

ModelTerms ReferenceModel(const std::string& name) {
  // Any name other than "lung" or "veteran" falls through to the pbc model. A status of "2" is an
  // event for lung and pbc, and "1" for veteran.
  if (name == "lung")
    return {"lung", "time", "status", {"2"}, {{"age", false}, {"sex", false}, {"ph.ecog", true}, {"wt.loss", false}}};
  if (name == "veteran")
    return {"veteran", "time", "status", {"1"},
            {{"trt", true}, {"celltype", true}, {"karno", false}, {"diagtime", false}, {"age", false}, {"prior", false}}};
  return {"pbc", "time", "status", {"2"},
          {{"age", false}, {"sex", true}, {"edema", true}, {"bili", false}, {"albumin", false}, {"protime", false}}};
}

Design BuildDesign(const ModelTerms& model, bool intercept) {
  const Table t = ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/" + model.data + ".csv");
  const std::size_t n = t.Rows();
  std::vector<bool> keep(n, true);
  // Run over time, status and every term, so a row survives only if it is complete in all of them.
  auto mark = [&](const std::string& v) {
    const auto& c = t.Col(v);
    for (std::size_t i = 0; i < n; ++i)
      if (Missing(c[i])) keep[i] = false;
  };
  mark(model.time);
  mark(model.status);
  for (const auto& [v, cls] : model.terms) mark(v);
  Design d;
  // Column layout.
  struct Col {
    std::string var, level;  // level empty: continuous
  };
  std::vector<Col> cols;
  if (intercept) {
    cols.push_back({"", ""});
    d.names.push_back("(Intercept)");
  }
  for (const auto& [v, cls] : model.terms) {
    if (!cls) {
      cols.push_back({v, ""});
      d.names.push_back(v);
      continue;
    }
    // Levels come only from kept rows. Bytewise order puts "10" before "9". For kept values
    // {"1","2","3"} the columns are v_c1 and v_c2, and "3" is the reference.
    std::set<std::string> levels;  // bytewise order
    const auto& c = t.Col(v);
    for (std::size_t i = 0; i < n; ++i)
      if (keep[i]) levels.insert(c[i]);
    std::vector<std::string> lv(levels.begin(), levels.end());
    // Stopping at l + 1 leaves out the last level. A class variable with a single kept level adds
    // no column.
    for (std::size_t l = 0; l + 1 < lv.size(); ++l) {
      cols.push_back({v, lv[l]});
      d.names.push_back(v + "_c" + lv[l]);
    }
  }
  // p counts every column, the intercept included.
  d.p = static_cast<int>(cols.size());
  const auto& tc = t.Col(model.time);
  const auto& sc = t.Col(model.status);
  // x is filled row by row, p values per kept row, so entry (row i, column j) is x[i * p + j].
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    d.time.push_back(std::stod(tc[i]));
    // The status text must match an event value exactly, so "2.0" is not an event when eventValues
    // holds "2".
    d.event.push_back(std::find(model.eventValues.begin(), model.eventValues.end(), sc[i]) != model.eventValues.end() ? 1.0 : 0.0);
    for (const Col& c : cols) {
      if (c.var.empty())
        d.x.push_back(1.0);
      else if (c.level.empty())
        d.x.push_back(std::stod(t.Col(c.var)[i]));
      else
        d.x.push_back(t.Col(c.var)[i] == c.level ? 1.0 : 0.0);
    }
  }
  return d;
}

const std::map<RefKey, double>& ReferenceFits() {
  // The static is built on the first call and shared by every later call.
  static const std::map<RefKey, double> fits = [] {
    std::map<RefKey, double> m;
    const Table t = ReadCsv(KAV_FIT_REFERENCE);
    // Columns are taken by position (case, method, term, stat, value) whatever the header says. A
    // repeated key keeps the value from its last row.
    for (std::size_t i = 0; i < t.Rows(); ++i)
      m[{t.cols[0][i], t.cols[1][i], t.cols[2][i], t.cols[3][i]}] = std::stod(t.cols[4][i]);
    return m;
  }();
  return fits;
}

double Ref(const std::string& c, const std::string& method, const std::string& term,
           const std::string& stat) {
  const auto& m = ReferenceFits();
  const auto it = m.find({c, method, term, stat});
  // Because absent keys give NaN, an EXPECT_NEAR against a missing reference fails instead of
  // comparing with zero.
  return it == m.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

}  // namespace kav::fit::testing
