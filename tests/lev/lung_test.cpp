// The design matrix of models on the lung data set against independently built matrices:
// a continuous variable (standardized by midrange and half range), a class variable under
// reference coding, one under effect coding, their class-by-continuous interaction, and a
// nested effect; and a model of EFFECT statements (a cubic B-spline, a polynomial, a
// multimember term) with a class crossing.
#include <algorithm>
#include <set>

#include "lev_test_util.h"

namespace kav::lev::test {
namespace {

// Levelizes age, sex (reference coding, first level as reference), ph_ecog (effect coding),
// age*ph_ecog and ph_ecog(sex) with an intercept, scores every observation, and checks each design
// row against a row built here straight from the raw columns.
TEST(Lung, DesignMatrixEqualsPlainOracle) {
  MemHost host;
  MemData data;
  std::string error;
  ASSERT_TRUE(ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv", &data, &error)) << error;

  ModelBuilder b(data.Handle());
  b.Class("sex", ClassSpec().Param(kParamReference).Ref(kRefFirst))
      .Class("ph_ecog", ClassSpec().Param(kParamEffect))
      .Effect("age")
      .Effect("sex")
      .Effect("ph_ecog")
      .Effect("age*ph_ecog")
      .Effect("ph_ecog(sex)");
  // Levelize fails the test and returns null when the builder rejects the model, so the ASSERT
  // below stops the test before any scoring.
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Scores the same data set that was levelized, so every complete observation is expected to come
  // back with status zero.
  const Scored s = ScoreAll(ctx, data);

  // Oracle. Levels and the age range come from observations complete in the model variables.
  const auto& age = data.Find("age")->num;
  const auto& sex = data.Find("sex")->num;
  const auto& ecog = data.Find("ph_ecog")->num;
  const std::size_t n = age.size();
  // The oracle counts NaN as missing; an observation takes part only when all three model
  // variables are present.
  const auto complete = [&](std::size_t k) { return !std::isnan(age[k]) && !std::isnan(sex[k]) && !std::isnan(ecog[k]); };
  std::set<double> sexLevels, ecogLevels;
  // Sentinels chosen so the first complete age replaces both bounds.
  double lo = 1e300, hi = -1e300;
  for (std::size_t k = 0; k < n; ++k) {
    if (!complete(k)) continue;
    sexLevels.insert(sex[k]);
    ecogLevels.insert(ecog[k]);
    lo = std::min(lo, age[k]);
    hi = std::max(hi, age[k]);
  }
  // These two checks guard the coding tables below, whose rows assume exactly these levels in
  // sorted order.
  ASSERT_EQ(sexLevels, (std::set<double>{1, 2}));
  ASSERT_EQ(ecogLevels, (std::set<double>{0, 1, 2, 3}));
  const std::vector<double> sexList(sexLevels.begin(), sexLevels.end());
  const std::vector<double> ecogList(ecogLevels.begin(), ecogLevels.end());
  // Midrange and half range: if complete ages ran from 39 to 82, centre would be 60.5 and scale
  // 21.5, so age 50 would map to (50 - 60.5) / 21.5 ≈ -0.488.
  const double centre = (hi + lo) / 2, scale = (hi - lo) / 2;

  // Coding tables: reference coding of sex with the first level as reference; effect coding
  // of ph_ecog with the last level as reference.
  const std::vector<std::vector<double>> sexCode = {{0}, {1}};
  // Rows follow the sorted level lists; ph_ecog level 3 is the effect-coding reference and gets -1
  // in every column.
  const std::vector<std::vector<double>> ecogCode = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}};
  // Position of v in the sorted level list; it would return list.size() for an absent value, which
  // the level checks above rule out.
  const auto index = [](const std::vector<double>& list, double v) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), v) - list.begin());
  };

  // Intercept, age, one sex column, three ph_ecog columns, three age*ph_ecog columns and six
  // nested columns (three for each sex level): 15 in all.
  ASSERT_EQ(ctx->model->nParm, 1 + 1 + 1 + 3 + 3 + 6);
  ASSERT_EQ(s.rows.size(), n);
  std::size_t scored = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!complete(k)) {
      EXPECT_NE(s.status[k] & kObsExplMissing, 0) << "obs " << k + 1;
      continue;
    }
    // Status zero means the observation was neither flagged missing nor given an unknown level.
    ASSERT_EQ(s.status[k], 0) << "obs " << k + 1;
    const double a = (age[k] - centre) / scale;
    const auto& sc = sexCode[index(sexList, sex[k])];
    const auto& ec = ecogCode[index(ecogList, ecog[k])];
    // Columns follow the effect order: intercept, age, sex, ph_ecog, then the interaction.
    std::vector<double> want = {1, a};
    want.insert(want.end(), sc.begin(), sc.end());
    want.insert(want.end(), ec.begin(), ec.end());
    for (double e : ec) want.push_back(a * e);
    // The nested block has one three-column slot per sex level; the ph_ecog coding goes in the
    // observation's slot and the other stays zero, so sex 2 (index 1) fills columns 3 to 5 of the
    // six.
    std::vector<double> nested(6, 0.0);
    std::copy(ec.begin(), ec.end(), nested.begin() + static_cast<std::ptrdiff_t>(3 * index(sexList, sex[k])));
    want.insert(want.end(), nested.begin(), nested.end());
    ASSERT_EQ(s.rows[k].size(), want.size());
    // An absolute tolerance is enough because every expected value here is bounded by about 1 in
    // magnitude.
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(s.rows[k][j], want[j], 1e-14) << "obs " << k + 1 << " col " << j;
    ++scored;
  }
  // Only one observation of this data set is missing ph_ecog, and none is missing age or sex.
  EXPECT_EQ(scored, n - 1);  // one observation lacks ph.ecog

  // A name joins the effect name and its level text; nested names end in the outer sex level, and
  // sex has only sex2 because sex1 is the reference.
  EXPECT_EQ(ParmNames(*ctx->model),
            (std::vector<std::string>{"Intercept", "age", "sex2", "ph_ecog0", "ph_ecog1", "ph_ecog2",
                                      "ageph_ecog0", "ageph_ecog1", "ageph_ecog2", "ph_ecog0sex1",
                                      "ph_ecog1sex1", "ph_ecog2sex1", "ph_ecog0sex2", "ph_ecog1sex2",
                                      "ph_ecog2sex2"}));
}


// Plain Cox-de Boor recursion over a knot vector (right end closed), degree k.
double BSplineOracle(const std::vector<double>& t, int i, int k, double x) {
  // Degree zero is the indicator of the half-open span [t[i], t[i+1]).
  if (k == 0) {
    // The right end is closed: at x equal to the last knot, only the final non-empty span counts.
    // With tv below that is i = 6 (70 < hi, then hi), so the basis still sums to one at x = hi.
    const bool last = x == t.back() && t[static_cast<std::size_t>(i + 1)] == t.back() && t[static_cast<std::size_t>(i)] < t.back();
    return (t[static_cast<std::size_t>(i)] <= x && x < t[static_cast<std::size_t>(i + 1)]) || last ? 1.0 : 0.0;
  }
  const auto at = [&](int j) { return t[static_cast<std::size_t>(j)]; };
  double v = 0;
  // Spans of zero width, as at repeated knots, contribute nothing; skipping them avoids dividing 0
  // by 0.
  if (at(i + k) > at(i)) v += (x - at(i)) / (at(i + k) - at(i)) * BSplineOracle(t, i, k - 1, x);
  if (at(i + k + 1) > at(i + 1)) v += (at(i + k + 1) - x) / (at(i + k + 1) - at(i + 1)) * BSplineOracle(t, i + 1, k - 1, x);
  return v;
}

// The same data under EFFECT statements: a cubic spline of age with three listed knots, a degree-2
// polynomial of wt_loss, and a multimember term of sex and ph_ecog, together with sex, ph_ecog and
// their crossing.
TEST(Lung, ConstructedEffectsDesignEqualsPlainOracle) {
  MemHost host;
  MemData data;
  std::string error;
  ASSERT_TRUE(ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv", &data, &error)) << error;
  // VarNum gives one-based column numbers, which the class requests and statements take as
  // variable numbers.
  const int age = VarNum(data, "age"), wt = VarNum(data, "wt_loss"), sex = VarNum(data, "sex"), ecog = VarNum(data, "ph_ecog");
  const std::vector<std::int32_t> vAge = {age}, vWt = {wt}, vMm = {sex, ecog};
  const std::vector<double> knots = {50, 60, 70};
  SpecModel sm;
  LevClassRequest rs{};
  rs.var = sex;
  rs.param = kParamReference;
  rs.ref = kRefFirst;
  LevClassRequest re{};
  re.var = ecog;
  re.param = kParamEffect;
  sm.classes = {rs, re};
  // Statements are referred to by their position in sm.stmts: spline 0, polynomial 1, multimember
  // 2.
  LevEffectStmt spl = Stmt("s", kEftSpline, vAge);
  spl.knotMethod = kKnotList;
  spl.nList = 3;
  spl.list = knots.data();
  LevEffectStmt poly = Stmt("p", kEftPolynomial, vWt);
  poly.degree = 2;
  LevEffectStmt mm = Stmt("m", kEftMultimember, vMm);
  sm.stmts = {spl, poly, mm};
  // Six effects in this order: spline, polynomial, sex, ph_ecog, sex*ph_ecog, multimember. Effect
  // turns each statement index into the code kEftStmtCode minus the index and appends it to the
  // crossed list.
  sm.Effect({}, {}, {0}).Effect({}, {}, {1}).Effect({}, {0}, {}).Effect({}, {1}, {}).Effect({}, {0, 1}, {}).Effect({}, {}, {2});
  // The intercept is kept and full rank is requested; Build returns null unless levelization
  // reports kRgiReady.
  LevContext* ctx = Build(host, data, sm, false);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);

  const auto& A = data.Find("age")->num;
  const auto& W = data.Find("wt_loss")->num;
  const auto& S = data.Find("sex")->num;
  const auto& E = data.Find("ph_ecog")->num;
  const std::size_t n = A.size();
  // wt_loss is also required here because the polynomial uses it.
  const auto complete = [&](std::size_t k) { return !std::isnan(A[k]) && !std::isnan(W[k]) && !std::isnan(S[k]) && !std::isnan(E[k]); };
  double lo = 1e300, hi = -1e300;
  for (std::size_t k = 0; k < n; ++k)
    if (complete(k)) lo = std::min(lo, A[k]), hi = std::max(hi, A[k]);
  // Knot vector with the boundary knots repeated degree + 1 times (as splineDesign takes it).
  const std::vector<double> tv = {lo, lo, lo, lo, 50, 60, 70, hi, hi, hi, hi};
  const std::vector<std::vector<double>> sexCode = {{0}, {1}};
  const std::vector<std::vector<double>> ecogCode = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}};
  // Intercept, 7 spline columns, wt_loss and its square, one sex column, three ph_ecog columns,
  // three sex*ph_ecog columns and four multimember columns.
  ASSERT_EQ(ctx->model->nParm, 1 + 7 + 2 + 1 + 3 + 3 + 4);
  std::size_t scored = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!complete(k)) {
      EXPECT_NE(s.status[k] & kObsExplMissing, 0) << "obs " << k + 1;
      continue;
    }
    ASSERT_EQ(s.status[k], 0) << "obs " << k + 1;
    std::vector<double> want = {1};
    for (int i = 0; i < 7; ++i) want.push_back(BSplineOracle(tv, i, 3, A[k]));
    want.push_back(W[k]);
    want.push_back(W[k] * W[k]);
    // sex values 1 and 2 map to table rows 0 and 1, and ph_ecog values 0 to 3 index their rows
    // directly.
    const auto& sc = sexCode[static_cast<std::size_t>(S[k] - 1)];
    const auto& ec = ecogCode[static_cast<std::size_t>(E[k])];
    want.insert(want.end(), sc.begin(), sc.end());
    want.insert(want.end(), ec.begin(), ec.end());
    // sex has a single column, so each crossing column is that column times a ph_ecog column; all
    // three are zero for sex 1.
    for (double e : ec) want.push_back(sc[0] * e);
    // Multimember columns: the distinct level texts of sex and ph_ecog ("0" "1" "2" "3").
    std::vector<double> mmc(4, 0.0);
    // The value indexes its own column, so sex and ph_ecog share columns: sex 1 with ph_ecog 1
    // gives {0, 2, 0, 0}, and sex 2 with ph_ecog 0 gives {1, 0, 1, 0}.
    mmc[static_cast<std::size_t>(S[k])] += 1;
    mmc[static_cast<std::size_t>(E[k])] += 1;
    want.insert(want.end(), mmc.begin(), mmc.end());
    ASSERT_EQ(s.rows[k].size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j)
      EXPECT_NEAR(s.rows[k][j], want[j], 1e-10 * std::max(1.0, std::fabs(want[j]))) << "obs " << k + 1 << " col " << j;
    ++scored;
  }
  // Only a lower bound on the scored count; the exact number depends on how many rows lack any of
  // the four variables.
  EXPECT_GT(scored, 200u);
}

}  // namespace
}  // namespace kav::lev::test
