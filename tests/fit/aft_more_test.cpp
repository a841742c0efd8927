// AFT fits with case weights, a scale per stratum and the robust covariance: R's survreg
// (data/reference_aft_more.csv, whose header holds the R code) on lung and veteran, and the
// identities that hold between these inputs (FREQ and replicated rows, one stratum and none,
// unit weights and none, one cluster per row and none).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fit/aft.h"
#include "reference_data.h"

namespace kav::fit {
namespace {

using testing::ExpectRel;

// (case, term, stat) -> value; lines starting with '#' are the file's comment.
std::map<std::string, double> ReadReference() {
  std::ifstream in(std::string(KAV_DATA_DIR) + "/reference_aft_more.csv");
  std::map<std::string, double> out;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::stringstream ss(line);
    std::string c, term, stat, value;
    std::getline(ss, c, ',');
    std::getline(ss, term, ',');
    std::getline(ss, stat, ',');
    std::getline(ss, value, ',');
    out[c + "|" + term + "|" + stat] = std::stod(value);
  }
  return out;
}

// The rows of a CSV (text cells) whose listed columns are all present.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> cells;
  int Col(const std::string& n) const {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == n) return static_cast<int>(k);
    ADD_FAILURE() << "no column " << n;
    return 0;
  }
};

Rows ReadComplete(const std::string& file, const std::vector<std::string>& need) {
  const testing::Table t = testing::ReadCsv(std::string(KAV_DATA_DIR) + "/" + file);
  Rows r;
  r.names = t.names;
  for (std::size_t i = 0; i < t.Rows(); ++i) {
    bool ok = true;
    for (const std::string& n : need) {
      const std::string& v = t.Col(n)[i];
      ok = ok && !v.empty() && v != "NA";
    }
    if (!ok) continue;
    std::vector<std::string> row;
    for (std::size_t k = 0; k < t.names.size(); ++k) row.push_back(t.cols[k][i]);
    r.cells.push_back(row);
  }
  return r;
}

// The fitter's input over a data set: an intercept and the terms, the weights, strata (sorted
// distinct text values numbered from 0) and clusters (likewise) when named.
struct Input {
  std::vector<double> time, event, x, weight, freq;
  std::vector<std::int64_t> strata, cluster;
  int p = 0;
  [[nodiscard]] AftData Data(bool robust) const {
    return AftData{time, event, freq, x, p, weight, strata, cluster, robust};
  }
};

std::vector<std::int64_t> Numbered(const std::vector<std::string>& values) {
  std::map<std::string, std::int64_t> ids;
  for (const std::string& v : values) ids[v] = 0;
  std::int64_t k = 0;
  for (auto& [v, id] : ids) id = k++;
  std::vector<std::int64_t> out;
  for (const std::string& v : values) out.push_back(ids[v]);
  return out;
}

Input Build(const std::string& file, const std::string& eventValue, const std::vector<std::string>& terms,
            const std::string& weight, const std::string& strata, const std::string& cluster) {
  std::vector<std::string> need = {"time", "status"};
  need.insert(need.end(), terms.begin(), terms.end());
  for (const std::string& v : {weight, strata, cluster})
    if (!v.empty()) need.push_back(v);
  const Rows r = ReadComplete(file, need);
  Input in;
  in.p = static_cast<int>(terms.size()) + 1;
  std::vector<std::string> sv, cv;
  for (const auto& row : r.cells) {
    in.time.push_back(std::stod(row[static_cast<std::size_t>(r.Col("time"))]));
    in.event.push_back(row[static_cast<std::size_t>(r.Col("status"))] == eventValue ? 1.0 : 0.0);
    in.x.push_back(1.0);
    for (const std::string& t : terms) in.x.push_back(std::stod(row[static_cast<std::size_t>(r.Col(t))]));
    if (!weight.empty()) in.weight.push_back(std::stod(row[static_cast<std::size_t>(r.Col(weight))]));
    if (!strata.empty()) sv.push_back(row[static_cast<std::size_t>(r.Col(strata))]);
    if (!cluster.empty()) cv.push_back(row[static_cast<std::size_t>(r.Col(cluster))]);
  }
  if (!strata.empty()) in.strata = Numbered(sv);
  if (!cluster.empty()) in.cluster = Numbered(cv);
  return in;
}

struct RefCase {
  const char* name;
  const char* file;
  const char* eventValue;
  std::vector<std::string> terms;
  const char* weight;
  const char* strata;
  const char* cluster;
  bool robust;
  AftDist dist;
};

const std::vector<std::string> kLungTerms = {"age", "sex", "ph.karno"};
const std::vector<std::string> kVeteranTerms = {"karno", "age", "trt"};

std::vector<RefCase> Cases() {
  std::vector<RefCase> c;
  const std::pair<const char*, AftDist> dists[] = {
      {"weibull", AftDist::kWeibull},     {"exponential", AftDist::kExponential}, {"lognormal", AftDist::kLognormal},
      {"loglogistic", AftDist::kLoglogistic}, {"gaussian", AftDist::kNormal},      {"logistic", AftDist::kLogistic}};
  static std::vector<std::string> names;
  names.reserve(32);
  for (const auto& [n, d] : dists) {
    names.push_back(std::string("lung_weights_") + n);
    c.push_back({names.back().c_str(), "lung_caseweights.csv", "2", kLungTerms, "w", "", "", false, d});
  }
  c.push_back({"veteran_strata_weibull", "kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "", false, AftDist::kWeibull});
  c.push_back({"veteran_strata_lognormal", "kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "", false, AftDist::kLognormal});
  c.push_back({"lung_strata_sex_weibull", "lung_caseweights.csv", "2", {"age", "ph.karno"}, "", "sex", "", false, AftDist::kWeibull});
  c.push_back({"lung_strata_sex_weights_loglogistic", "lung_caseweights.csv", "2", {"age", "ph.karno"}, "w", "sex", "", false,
               AftDist::kLoglogistic});
  c.push_back({"lung_robust_weibull", "lung_caseweights.csv", "2", kLungTerms, "", "", "", true, AftDist::kWeibull});
  c.push_back({"lung_robust_weights_lognormal", "lung_caseweights.csv", "2", kLungTerms, "w", "", "", true, AftDist::kLognormal});
  c.push_back({"lung_cluster_inst_weibull", "kavhelp/lung.csv", "2", kLungTerms, "", "", "inst", true, AftDist::kWeibull});
  c.push_back({"veteran_strata_cluster_celltype_weibull", "kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "celltype",
               true, AftDist::kWeibull});
  return c;
}

TEST(AftMore, MatchesSurvreg) {
  const std::map<std::string, double> ref = ReadReference();
  ASSERT_GT(ref.size(), 150u);
  for (const RefCase& rc : Cases()) {
    SCOPED_TRACE(rc.name);
    const Input in = Build(rc.file, rc.eventValue, rc.terms, rc.weight, rc.strata, rc.cluster);
    const AftFit fit = FitAft(in.Data(rc.robust), rc.dist);
    ASSERT_EQ(fit.status, kFitConverged) << FitStatusText(fit.status);
    const auto at = [&](const std::string& term, const char* stat) {
      const auto it = ref.find(std::string(rc.name) + "|" + term + "|" + stat);
      EXPECT_NE(it, ref.end()) << term << " " << stat;
      return it == ref.end() ? std::nan("") : it->second;
    };
    std::vector<std::string> terms = {"Intercept"};
    terms.insert(terms.end(), rc.terms.begin(), rc.terms.end());
    for (int s = 0; s < fit.nScale; ++s) terms.push_back("LogScale" + std::to_string(s + 1));
    ASSERT_EQ(static_cast<int>(terms.size()), fit.nParm);
    const auto np = static_cast<std::size_t>(fit.nParm);
    for (std::size_t j = 0; j < np; ++j) {
      ExpectRel(fit.estimate[j], at(terms[j], "Estimate"), 1e-6, terms[j] + " estimate");
      ExpectRel(std::sqrt(fit.cov[j * np + j]), at(terms[j], "StdErr"), 1e-5, terms[j] + " SE");
      if (rc.robust) ExpectRel(std::sqrt(fit.robustCov[j * np + j]), at(terms[j], "RobustStdErr"), 1e-5, terms[j] + " robust SE");
    }
    EXPECT_EQ(fit.robustCov.empty(), !rc.robust);
    for (int s = 0; s < fit.nScale; ++s)
      ExpectRel(std::log(fit.scales[static_cast<std::size_t>(s)]), fit.estimate[static_cast<std::size_t>(fit.scaleIndex + s)], 1e-14,
                "scale");
    ExpectRel(fit.m2LogLTime(), at("_model_", "-2LogL"), 1e-7, "-2LogL");
  }
}

void ExpectSameFit(const AftFit& a, const AftFit& b, double tol, bool robust) {
  ASSERT_EQ(a.status, kFitConverged);
  ASSERT_EQ(b.status, kFitConverged);
  ASSERT_EQ(a.nParm, b.nParm);
  for (std::size_t j = 0; j < a.estimate.size(); ++j) ExpectRel(a.estimate[j], b.estimate[j], tol, "estimate " + std::to_string(j));
  for (std::size_t j = 0; j < a.cov.size(); ++j) EXPECT_NEAR(a.cov[j], b.cov[j], tol * std::fabs(b.cov[j]) + 1e-15) << "cov " << j;
  if (robust) {
    ASSERT_EQ(a.robustCov.size(), b.robustCov.size());
    for (std::size_t j = 0; j < a.robustCov.size(); ++j) {
      EXPECT_NEAR(a.robustCov[j], b.robustCov[j], tol * std::fabs(b.robustCov[j]) + 1e-15) << "robust cov " << j;
    }
  }
  ExpectRel(a.logLik, b.logLik, 1e-11, "log L");
}

// FREQ f equals f replicated rows, with weights, strata and the robust covariance (without an
// ID each replicate is its own cluster, as each replicated row is).
TEST(AftMore, FrequenciesEqualReplicatedRows) {
  Input in = Build("kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "");
  Input rep;
  rep.p = in.p;
  const auto p = static_cast<std::size_t>(in.p);
  for (std::size_t i = 0; i < in.time.size(); ++i) {
    const double f = static_cast<double>(1 + i % 3);
    const double w = 0.5 + static_cast<double>(i % 5) * 0.25;
    in.freq.push_back(f);
    in.weight.push_back(w);
    for (int k = 0; k < static_cast<int>(f); ++k) {
      rep.time.push_back(in.time[i]);
      rep.event.push_back(in.event[i]);
      rep.weight.push_back(w);
      rep.strata.push_back(in.strata[i]);
      rep.x.insert(rep.x.end(), in.x.begin() + static_cast<std::ptrdiff_t>(i * p), in.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * p));
    }
  }
  for (AftDist d : {AftDist::kWeibull, AftDist::kLognormal, AftDist::kLoglogistic}) {
    SCOPED_TRACE(static_cast<int>(d));
    ExpectSameFit(FitAft(in.Data(true), d), FitAft(rep.Data(true), d), 1e-8, true);
  }
}

// One stratum is no STRATA; unit weights are none; a cluster per row is no cluster.
TEST(AftMore, NeutralInputsChangeNothing) {
  const Input plain = Build("lung_caseweights.csv", "2", kLungTerms, "", "", "");
  Input neutral = plain;
  neutral.strata.assign(plain.time.size(), 0);
  neutral.weight.assign(plain.time.size(), 1.0);
  for (std::size_t i = 0; i < plain.time.size(); ++i) neutral.cluster.push_back(static_cast<std::int64_t>(i));
  for (AftDist d : {AftDist::kWeibull, AftDist::kNormal, AftDist::kLogistic}) {
    SCOPED_TRACE(static_cast<int>(d));
    const AftFit a = FitAft(neutral.Data(true), d), b = FitAft(plain.Data(true), d);
    ExpectSameFit(a, b, 1e-12, true);
    EXPECT_EQ(a.nScale, 1);
  }
  // Whole-number weights weigh like FREQ in the likelihood (not in the robust covariance).
  Input weighted = plain, counted = plain;
  weighted.weight.clear();
  for (std::size_t i = 0; i < plain.time.size(); ++i) {
    weighted.weight.push_back(static_cast<double>(1 + i % 4));
    counted.freq.push_back(static_cast<double>(1 + i % 4));
  }
  ExpectSameFit(FitAft(weighted.Data(false), AftDist::kWeibull), FitAft(counted.Data(false), AftDist::kWeibull), 1e-12, false);
}

// The strata take their own scale: the stratified fit of one stratum's rows alone gives that
// stratum's scale when the coefficients are common only through the intercept (a model with
// the intercept alone).
TEST(AftMore, StratumScaleIsItsOwnFit) {
  Input in = Build("kavhelp/veteran.csv", "1", {}, "", "celltype", "");
  Input one;
  one.p = 1;
  for (std::size_t i = 0; i < in.time.size(); ++i)
    if (in.strata[i] == 2) {
      one.time.push_back(in.time[i]);
      one.event.push_back(in.event[i]);
      one.x.push_back(1.0);
    }
  // With an intercept common to the strata the scales differ from the separate fits; with a
  // stratum indicator per stratum they are the separate fits' scales.
  Input sep = in;
  sep.p = 4;
  sep.x.clear();
  for (std::size_t i = 0; i < in.time.size(); ++i)
    for (std::int64_t s = 0; s < 4; ++s) sep.x.push_back(in.strata[i] == s ? 1.0 : 0.0);
  const AftFit all = FitAft(sep.Data(false), AftDist::kWeibull);
  const AftFit alone = FitAft(one.Data(false), AftDist::kWeibull);
  ASSERT_EQ(all.status, kFitConverged);
  ASSERT_EQ(alone.status, kFitConverged);
  ASSERT_EQ(all.nScale, 4);
  ExpectRel(all.scales[2], alone.scale, 1e-7, "scale of stratum 3");
  ExpectRel(all.estimate[2], alone.estimate[0], 1e-7, "location of stratum 3");
  ExpectRel(all.logScaleSEs[2], alone.logScaleSE, 1e-6, "SE of log scale of stratum 3");
}

// Bad strata and options: a stratum without an event, a fixed scale with strata, ROBUST with a
// shape parameter, a negative stratum number.
TEST(AftMore, RefusesWhatHasNoFit) {
  Input in = Build("kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "");
  for (std::size_t i = 0; i < in.time.size(); ++i)
    if (in.strata[i] == 1) in.event[i] = 0;
  AftFit f = FitAft(in.Data(false), AftDist::kWeibull);
  EXPECT_EQ(f.status, kFitNoEvents);
  EXPECT_EQ(f.emptyStratum, 1);
  Input ok = Build("kavhelp/veteran.csv", "1", kVeteranTerms, "", "celltype", "");
  EXPECT_EQ(FitAft(ok.Data(false), AftDist::kExponential).status, kFitBadInput);
  EXPECT_EQ(FitAft(ok.Data(true), AftDist::kGamma).status, kFitBadInput);
  ok.strata[3] = -1;
  EXPECT_EQ(FitAft(ok.Data(false), AftDist::kWeibull).status, kFitBadInput);
}

}  // namespace
}  // namespace kav::fit
