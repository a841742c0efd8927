// Test fixtures: the sample data sets as columns, design matrices with reference coding of
// class variables, and the R reference fits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kav::fit::testing {

// A CSV file as text columns by header name (missing values are empty or "NA"); leading lines
// starting with '#' are skipped.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> cols;
  [[nodiscard]] const std::vector<std::string>& Col(const std::string& name) const;
  [[nodiscard]] std::size_t Rows() const { return cols.empty() ? 0 : cols[0].size(); }
};
Table ReadCsv(const std::string& path);

// A model: response columns and terms; class terms are coded against their last level in
// bytewise order of the values, one column per other level named var + "_c" + level.
struct ModelTerms {
  std::string data;  // lung, veteran, pbc (read from data/kavhelp)
  std::string time, status;
  std::vector<std::string> eventValues;
  std::vector<std::pair<std::string, bool>> terms;  // (variable, class)
};
struct Design {
  std::vector<double> time, event, x;
  std::vector<std::string> names;  // column names
  int p = 0;
  [[nodiscard]] std::size_t n() const { return time.size(); }
};
// Rows with a missing value in any model variable are dropped. intercept adds a leading
// column of ones named "(Intercept)".
Design BuildDesign(const ModelTerms& model, bool intercept);
ModelTerms ReferenceModel(const std::string& name);
// The fitter input (CoxData or AftData) viewing the design's columns.
template <typename Data>
Data SpansOf(const Design& d) {
  Data out;
  out.time = d.time;
  out.event = d.event;
  out.x = d.x;
  out.p = d.p;
  return out;
}

// (case, method, term, stat) -> value from reference/fits.csv.
using RefKey = std::tuple<std::string, std::string, std::string, std::string>;
const std::map<RefKey, double>& ReferenceFits();
// The reference value, or NaN when absent.
double Ref(const std::string& c, const std::string& method, const std::string& term,
           const std::string& stat);

// got equals want to the relative tolerance tol.
inline void ExpectRel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(std::fabs(want), 1e-300)) << what;
}

}  // namespace kav::fit::testing
