// The AFT distribution table: one row per number, keywords that find their row in any case and
// no other, the stored codes that model stores already hold, the routines a stored model is
// scored with equal to those it was fitted with, and the parameter rows of each distribution.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "fit/aft.h"
#include "reference_data.h"

namespace kav::fit {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(AftTable, RowsAtTheirNumberAndKeywordsFindTheirRowOnly) {
  const auto table = AftDistributions();
  ASSERT_EQ(table.size(), 7u);
  std::set<std::string> keywords;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const AftDistribution& d = *table[k];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(static_cast<std::size_t>(d.id), k);
    EXPECT_TRUE(ValidAftDist(d.id));
    EXPECT_EQ(&AftDistributionOf(d.id), &d);
    ASSERT_NE(d.nll, nullptr);
    ASSERT_NE(d.deriv, nullptr);
    EXPECT_TRUE(d.fixedScale > 0 || d.startScale != nullptr) << "an estimated scale needs a start";
    std::vector<std::string> own = {d.name};
    for (const char* a : d.aliases)
      if (a != nullptr) own.emplace_back(a);
    for (const std::string& w : own) {
      EXPECT_TRUE(keywords.insert(Lower(w)).second) << w << " names two rows";
      EXPECT_EQ(FindAftDistribution(w), &d) << w;
      EXPECT_EQ(FindAftDistribution(Lower(w)), &d) << w;
    }
  }
  for (const char* bad : {"", "WEIBUL", "WEIBULLX", "EXP", "LOG", "GAMMA2"}) EXPECT_EQ(FindAftDistribution(bad), nullptr) << bad;
  EXPECT_FALSE(ValidAftDist(static_cast<AftDist>(-1)));
  EXPECT_FALSE(ValidAftDist(static_cast<AftDist>(7)));
  EXPECT_EQ(AftDistributionNames(), "WEIBULL, EXPONENTIAL, LOGNORMAL, LLOGISTIC, GAMMA, NORMAL, LOGISTIC");
}

// The codes existing stores hold (with the log-time flag that tells NORMAL and LOGISTIC from
// their log-time twins): a renumbering would read every old store as another model.
TEST(AftTable, StoredCodesKeepTheirMeaning) {
  struct Case {
    const char* keyword;
    std::int32_t code;
    bool logTime;
  };
  for (const Case& c : {Case{"WEIBULL", 4, true}, Case{"EXPONENTIAL", 4, true}, Case{"LOGNORMAL", 2, true},
                        Case{"LLOGISTIC", 3, true}, Case{"GAMMA", 1, true}, Case{"NORMAL", 2, false},
                        Case{"LOGISTIC", 3, false}}) {
    const AftDistribution* d = FindAftDistribution(c.keyword);
    ASSERT_NE(d, nullptr) << c.keyword;
    EXPECT_EQ(StoredCode(d->id), c.code) << c.keyword;
    EXPECT_EQ(AftLogTime(d->id), c.logTime) << c.keyword;
  }
  EXPECT_EQ(kStoredCoxCode, 0);
  EXPECT_EQ(HighestStoredCode(), 4);
  for (std::int32_t code = -2; code <= 6; ++code) EXPECT_EQ(IsStoredModelCode(code), code >= 0 && code <= 4) << code;
  // A code no row stores reads as WEIBULL's, as the procedure's current model always has.
  EXPECT_EQ(AftDistributionOfStoredCode(9).id, AftDist::kWeibull);
}

// The current model and its sub-models are scored with the routines of their stored code: they
// must be the ones the fit maximised, shape included, for every distribution.
TEST(AftTable, StoredCodeGivesTheRoutinesOfTheFit) {
  for (const AftDistribution* d : AftDistributions()) {
    const AftDistribution& back = AftDistributionOfStoredCode(d->storedCode);
    EXPECT_EQ(back.nll, d->nll) << d->name;
    EXPECT_EQ(back.deriv, d->deriv) << d->name;
    EXPECT_EQ(back.hasShape, d->hasShape) << d->name;
  }
}

// The rows after the coefficients, from real fits on lung (age, sex): the scale with limits
// from those of log(sigma), the Weibull shape 1/sigma (its limits the scale's, inverted), the
// fixed scale of EXPONENTIAL, the generalized gamma's shape.
TEST(AftTable, ParameterRowsOfEachDistribution) {
  testing::ModelTerms model = testing::ReferenceModel("lung");
  model.terms = {{"age", false}, {"sex", false}};
  const testing::Design design = testing::BuildDesign(model, true);
  const AftData data = testing::SpansOf<AftData>(design);
  const double z = 1.959963984540054;
  struct Case {
    AftDist dist;
    std::vector<std::string> names;
    std::vector<bool> estimated;
  };
  const std::vector<Case> cases = {
      {AftDist::kWeibull, {"Scale", "Weibull Shape"}, {true, true}},
      {AftDist::kExponential, {"Scale", "Weibull Shape"}, {false, false}},
      {AftDist::kLognormal, {"Scale"}, {true}},
      {AftDist::kLoglogistic, {"Scale"}, {true}},
      {AftDist::kGamma, {"Scale", "Shape"}, {true, true}},
      {AftDist::kNormal, {"Scale"}, {true}},
      {AftDist::kLogistic, {"Scale"}, {true}},
  };
  for (const Case& c : cases) {
    const AftDistribution& d = AftDistributionOf(c.dist);
    SCOPED_TRACE(d.name);
    const AftFit fit = FitAft(data, c.dist);
    ASSERT_EQ(fit.status, kFitConverged) << FitStatusText(fit.status);
    const std::vector<AftParameterRow> rows = AftParameterRows(fit, c.dist, z);
    ASSERT_EQ(rows.size(), c.names.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].name, c.names[k]);
      EXPECT_EQ(rows[k].estimated, c.estimated[k]) << rows[k].name;
    }
    const AftParameterRow& scale = rows[0];
    if (!scale.estimated) {
      EXPECT_EQ(fit.scaleIndex, -1);
      EXPECT_EQ(scale.estimate, d.fixedScale);
    } else {
      const double sigma = std::exp(fit.estimate[static_cast<std::size_t>(fit.scaleIndex)]);
      EXPECT_NEAR(scale.estimate, sigma, 1e-14 * sigma);
      EXPECT_NEAR(scale.lower * scale.upper, sigma * sigma, 1e-12 * sigma * sigma);  // symmetric in log(sigma)
      EXPECT_NEAR(scale.stdErr, sigma * fit.logScaleSE, 1e-14 * sigma);
    }
    if (c.dist == AftDist::kWeibull || c.dist == AftDist::kExponential) {
      EXPECT_NEAR(rows[1].estimate * scale.estimate, 1.0, 1e-14);
      if (rows[1].estimated) {
        EXPECT_NEAR(rows[1].lower * scale.upper, 1.0, 1e-12);
        EXPECT_NEAR(rows[1].upper * scale.lower, 1.0, 1e-12);
      }
    }
    if (c.dist == AftDist::kGamma) {
      EXPECT_EQ(rows[1].estimate, fit.shape);
      EXPECT_NEAR(rows[1].upper - rows[1].lower, 2 * z * fit.shapeSE, 1e-12);
    }
  }
}

}  // namespace
}  // namespace kav::fit
