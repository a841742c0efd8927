// The table of AFT distributions: the rows in the order of AftDist, the look-ups by keyword and
// by stored code, and the parameter rows every distribution shares.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "fit/aft.h"
#include "fit/aft_records.h"

namespace kav::fit {

namespace {

// One row per AftDist, at the position of its number.
constexpr const AftDistribution* kTable[] = {
    &kWeibullRow, &kExponentialRow, &kLognormalRow, &kLoglogisticRow, &kGammaRow, &kNormalRow, &kLogisticRow,
};

// Compares case-insensitively through toupper on unsigned char, so lengths must match first; a
// null b never matches.
bool SameKeyword(std::string_view a, const char* b) {
  if (b == nullptr) return false;
  const std::string_view bb(b);
  return a.size() == bb.size() && std::equal(a.begin(), a.end(), bb.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const AftDistribution* const> AftDistributions() { return kTable; }

bool ValidAftDist(AftDist dist) {
  const int d = static_cast<int>(dist);
  return d >= 0 && static_cast<std::size_t>(d) < std::size(kTable);
}

// Indexes kTable with no range check; ValidAftDist tells whether dist falls inside the table.
const AftDistribution& AftDistributionOf(AftDist dist) { return *kTable[static_cast<std::size_t>(dist)]; }

// Each row's name is tried before its aliases, row by row in table order, so the first match wins;
// nullptr when nothing matches.
const AftDistribution* FindAftDistribution(std::string_view keyword) {
  for (const AftDistribution* d : kTable) {
    if (SameKeyword(keyword, d->name)) return d;
    for (const char* alias : d->aliases)
      if (SameKeyword(keyword, alias)) return d;
  }
  return nullptr;
}

std::string AftDistributionNames() {
  std::string names;
  for (const AftDistribution* d : kTable) names += (names.empty() ? "" : ", ") + std::string(d->name);
  return names;
}

bool AftLogTime(AftDist dist) { return AftDistributionOf(dist).logTime; }

std::int32_t StoredCode(AftDist dist) { return AftDistributionOf(dist).storedCode; }

// The Cox code counts as a stored model code alongside every row's storedCode.
bool IsStoredModelCode(std::int32_t code) {
  return code == kStoredCoxCode ||
         std::any_of(std::begin(kTable), std::end(kTable), [code](const AftDistribution* d) { return d->storedCode == code; });
}

std::int32_t HighestStoredCode() {
  std::int32_t highest = kStoredCoxCode;
  for (const AftDistribution* d : kTable) highest = std::max(highest, d->storedCode);
  return highest;
}

// The first row in table order with that code is returned; a code no row carries yields the
// WEIBULL row.
const AftDistribution& AftDistributionOfStoredCode(std::int32_t code) {
  for (const AftDistribution* d : kTable)
    if (d->storedCode == code) return *d;
  return kWeibullRow;
}

std::vector<AftParameterRow> AftParameterRows(const AftFit& fit, AftDist dist, double z) {
  const AftDistribution& d = AftDistributionOf(dist);
  std::vector<AftParameterRow> rows;
  if (fit.scaleIndex >= 0) {
    const double sg = fit.scale, sl = fit.logScaleSE;
    // Limits come from those of log(sigma), and the standard error is sigma times the standard
    // error of log(sigma): sigma 2, log-scale SE 0.1 and z 1.96 give SE 0.2 and limits about 1.64
    // and 2.43.
    rows.push_back({"Scale", "Scale", true, sg, sg * sl, sg * std::exp(-z * sl), sg * std::exp(z * sl)});
  } else {
    // The scale was not estimated: the row carries the distribution's fixed scale, with no
    // standard error or limits.
    rows.push_back({"Scale", "Scale", false, d.fixedScale});
  }
  // Rows for a particular distribution, such as the Weibull shape, follow the Scale row.
  if (d.rows != nullptr) d.rows(fit, z, &rows);
  return rows;
}

}  // namespace kav::fit
