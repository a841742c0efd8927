// Spline, polynomial and lag terms from EFFECT statements: spline columns on lung against the
// peer reference basis, knot placement by hand, repeated knots, percentile knots with
// frequencies against replicated values, polynomial monomials, lag columns on a small panel,
// and the statement errors of the spline options.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "lev_test_util.h"
#include "numeric/missing.h"

namespace kav::lev::test {
namespace {

// Copies one member's knots out of an effect variable's spline. knots[member] points at
// nKnots[member] values. The defaults read the first effect variable's first member.
std::vector<double> SplineKnots(const LevContext* ctx, int v = 0, int member = 0) {
  const SplineControl& sp = *ctx->model->eftVars[v].spline;
  return {sp.knots[member], sp.knots[member] + sp.nKnots[member]};
}

// ---- spline columns against the peer reference on lung ----

struct RefRow {
  // One reference row: the age, the seven B-spline columns, then the two restricted cubic columns.
  double age;
  std::vector<double> bs, rcs;
};

// Tries the path under the source tree first, then a fixed path. The header line is skipped. Rows
// without exactly ten numbers are dropped, so an unreadable file shows up as the size check
// failing in SetUp.
std::vector<RefRow> ReadReference() {
  std::ifstream in(std::string(KAV_SOURCE_DIR) + "/../shared/reference/peers/spline_basis_lung_age.csv");
  if (!in) in.open("/work/shared/reference/peers/spline_basis_lung_age.csv");
  std::vector<RefRow> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> v;
    while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
    if (v.size() != 10) continue;
    out.push_back({v[0], {v.begin() + 1, v.begin() + 8}, {v.begin() + 8, v.end()}});
  }
  return out;
}

class LungSpline : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv", &data, &error)) << error;
    ref = ReadReference();
    ASSERT_GT(ref.size(), 30u);
  }
  // Row of the first observation of each distinct age.
  std::map<double, std::vector<double>> RowsByAge(LevContext* ctx) {
    // Every lung observation is scored. Rows with an empty vector are skipped as unscored, and
    // emplace keeps only the first row for each age.
    const Scored s = ScoreAll(ctx, data);
    std::map<double, std::vector<double>> rows;
    const auto& age = data.Find("age")->num;
    for (std::size_t k = 0; k < age.size(); ++k)
      if (!s.rows[k].empty()) rows.emplace(age[k], s.rows[k]);
    return rows;
  }
  MemHost host;
  MemData data;
  std::vector<RefRow> ref;
};

TEST_F(LungSpline, BSplineBasisEqualsReference) {
  const std::vector<std::int32_t> vars = {VarNum(data, "age")};
  // Three listed interior knots with the default settings must give the seven reference columns.
  const std::vector<double> knots = {50, 60, 70};
  SpecModel sm;
  LevEffectStmt st = Stmt("s", kEftSpline, vars);
  st.knotMethod = kKnotList;
  st.nList = 3;
  st.list = knots.data();
  sm.stmts.push_back(st);
  sm.Effect({}, {}, {0});
  LevContext* ctx = Build(host, data, sm, true);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->model->nParm, 7);
  const auto rows = RowsByAge(ctx);
  // Each distinct scored age must have exactly one reference row.
  ASSERT_EQ(rows.size(), ref.size());
  for (const RefRow& r : ref) {
    const auto it = rows.find(r.age);
    ASSERT_NE(it, rows.end()) << r.age;
    for (int c = 0; c < 7; ++c) EXPECT_NEAR(it->second[static_cast<std::size_t>(c)], r.bs[static_cast<std::size_t>(c)], 1e-12) << "age " << r.age << " col " << c;
  }
}

TEST_F(LungSpline, RestrictedCubicBasisEqualsReferenceTimesKnotDistance) {
  const std::vector<std::int32_t> vars = {VarNum(data, "age")};
  // Four knots, natural, with no power columns, give two columns. The reference divides column l
  // by (72 - knot l): 27 for column 0 and 17 for column 1. So the test multiplies the model's
  // column by the same distance.
  const std::vector<double> knots = {45, 55, 63, 72};
  SpecModel sm;
  LevEffectStmt st = Stmt("r", kEftSpline, vars);
  st.natural = 1;
  st.noPowers = 1;
  st.knotMethod = kKnotList;
  st.nList = 4;
  st.list = knots.data();
  sm.stmts.push_back(st);
  sm.Effect({}, {}, {0});
  LevContext* ctx = Build(host, data, sm, true);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->model->nParm, 2);
  const auto rows = RowsByAge(ctx);
  for (const RefRow& r : ref) {
    const auto& row = rows.at(r.age);
    // The reference columns reach 5e4: 1e-12 relative to the larger of 1 and the value.
    for (int l = 0; l < 2; ++l) {
      const double want = r.rcs[static_cast<std::size_t>(l)];
      EXPECT_NEAR(row[static_cast<std::size_t>(l)] * (knots[3] - knots[static_cast<std::size_t>(l)]), want,
                  1e-12 * std::max(1.0, std::fabs(want)))
          << "age " << r.age << " col " << l;
    }
  }
}

// ---- knot placement by hand ----

class Knots : public ::testing::Test {
 protected:
  // x runs 0..8: nine values, range 8.
  void SetUp() override { data.Num("x", {0, 1, 2, 3, 4, 5, 6, 7, 8}); }
  LevContext* One(LevEffectStmt st, int* rc = nullptr) {
    // Variable number 1 is x. vars is a member so that st.vars still points at live storage while
    // Build runs.
    vars = {1};
    st.vars = vars.data();
    st.nVars = 1;
    SpecModel sm;
    sm.stmts.push_back(st);
    sm.Effect({}, {}, {0});
    return Build(host, data, sm, true, true, rc);
  }
  MemHost host;
  MemData data;
  std::vector<std::int32_t> vars;
};

TEST_F(Knots, EquallySpacedCubicBSplineExtendsBeyondTheRange) {
  LevContext* ctx = One(Stmt("s", kEftSpline, {}));
  ASSERT_NE(ctx, nullptr);
  const auto k = SplineKnots(ctx);
  ASSERT_EQ(k.size(), 9u);
  // The default is cubic with equally spaced knots. Interior knots are 2, 4, 6, and the knot
  // spacing of 2 carries on past both ends down to -4 and up to 12.
  const std::vector<double> want = {-4, -2, 0, 2, 4, 6, 8, 10, 12};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(k[i], want[i], 1e-11) << i;
  // Together with the 1e-11 match, this pins the boundary knots within 1e-11 of 0 and 8, but
  // strictly outside them.
  EXPECT_LT(k[2], 0.0);  // lo just below the smallest value
  EXPECT_GT(k[6], 8.0);  // hi just above the largest
  EXPECT_EQ(ctx->model->nParm, 7);
}

TEST_F(Knots, BSplineBoundaryVariants) {
  // DATABOUNDARY: the boundary knots repeat the range ends (just outside it).
  LevEffectStmt db = Stmt("s", kEftSpline, {});
  db.dataBoundary = 1;
  LevContext* ctx = One(db);
  ASSERT_NE(ctx, nullptr);
  auto k = SplineKnots(ctx);
  ASSERT_EQ(k.size(), 9u);
  for (int i : {0, 1, 2}) EXPECT_NEAR(k[static_cast<std::size_t>(i)], 0, 1e-11);
  for (int i : {6, 7, 8}) EXPECT_NEAR(k[static_cast<std::size_t>(i)], 8, 1e-11);
  EXPECT_EQ(std::vector<double>(k.begin() + 3, k.begin() + 6), (std::vector<double>{2, 4, 6}));
  // A list with its boundary knots is the knot vector itself: 9 knots, 7 columns.
  MemHost h2;
  const std::vector<double> full = {-1, -1, -1, 2, 4, 6, 9, 9, 9};
  LevEffectStmt lb = Stmt("s", kEftSpline, {});
  lb.knotMethod = kKnotListWithBoundary;
  lb.nList = 9;
  lb.list = full.data();
  ctx = One(lb);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SplineKnots(ctx), full);
  EXPECT_EQ(ctx->model->nParm, 7);
  // Multiscale at scale 1: 2^1 = 2 equally spaced knots (8/3 and 16/3).
  MemHost h3;
  LevEffectStmt ms = Stmt("s", kEftSpline, {});
  ms.knotMethod = kKnotMultiscale;
  ms.levelFirst = 1;
  ms.levelLast = 1;
  ctx = One(ms);
  ASSERT_NE(ctx, nullptr);
  k = SplineKnots(ctx);
  ASSERT_EQ(k.size(), 8u);
  EXPECT_NEAR(k[3], 8.0 / 3, 1e-12);
  EXPECT_NEAR(k[4], 16.0 / 3, 1e-12);
  EXPECT_NEAR(k[0], -16.0 / 3, 1e-12);  // min - 2d, d = 8/3
}

TEST_F(Knots, TruncatedPowerMethodsPlaceInteriorKnots) {
  struct Case {
    int method;
    std::vector<double> list;
    int percentileKind;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {kKnotEqual, {}, 0, {2, 4, 6}},
      {kKnotRangeFractions, {0.25, 0.5}, 0, {2, 4}},
      {kKnotList, {1.5, 7}, 0, {1.5, 7}},
      // 9 values: p = q N; q = .25 gives p = 2.25, j = 2: x_2 = 2; q = .5: p = 4.5: x_4 = 4.
      {kKnotPercentiles, {25, 50}, 1, {2, 4}},
      // Evenly spaced percentiles (K = 2): q = 1/3, 2/3: p = 3, 6 exactly: (x2+x3)/2, (x5+x6)/2.
      {kKnotPercentiles, {}, 2, {2.5, 5.5}},
  };
  for (const Case& c : cases) {
    MemHost h2;
    LevEffectStmt st = Stmt("t", kEftSpline, {});
    // The inline comment below names basis 2 as truncated power.
    st.basis = 2;
    st.knotMethod = c.method;
    st.nList = static_cast<std::int32_t>(c.list.size());
    st.list = c.list.data();
    st.percentileKind = c.percentileKind;
    // Evenly spaced percentiles take their count from nKnots instead of a list.
    if (c.percentileKind == 2) st.nKnots = 2;
    LevContext* ctx = One(st);
    ASSERT_NE(ctx, nullptr) << c.method;
    EXPECT_EQ(SplineKnots(ctx), c.want) << "method " << c.method;
    // Truncated power, degree 3, constant and powers: 1 + 3 + K columns.
    EXPECT_EQ(ctx->model->nParm, 4 + static_cast<int>(c.want.size())) << c.method;
  }
}

TEST_F(Knots, ListBeyondTheDataIsRejected) {
  // Knot 9 lies above the largest value, 8.
  const std::vector<double> list = {2, 9};
  LevEffectStmt st = Stmt("t", kEftSpline, {});
  st.knotMethod = kKnotList;
  st.nList = 2;
  st.list = list.data();
  int rc = 0;
  // On refusal Build returns no context, and rc carries kRgiEftFailed.
  EXPECT_EQ(One(st, &rc), nullptr);
  EXPECT_EQ(rc, kRgiEftFailed);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgKnotOutside));
}

TEST_F(Knots, OuterKnotsMustLieOutsideTheData) {
  // The data run from 0 to 8; the outer knots are refused within that range, used beyond it.
  struct Case {
    double lower, upper;
    bool ok;
  };
  const std::vector<Case> cases = {
      {5, Miss(), false},   // LOWERKNOT within the data
      {Miss(), 3, false},   // UPPERKNOT within the data
      {0, Miss(), false},   // LOWERKNOT at the smallest value
      {Miss(), 8, false},   // UPPERKNOT at the largest value
      {-2, 10, true},
  };
  for (const Case& c : cases) {
    MemHost h2;
    LevEffectStmt st = Stmt("s", kEftSpline, {});
    st.lowerBoundary = c.lower;
    st.upperBoundary = c.upper;
    int rc = 0;
    LevContext* ctx = One(st, &rc);
    EXPECT_EQ(rc, c.ok ? kRgiReady : kRgiEftFailed) << c.lower << " " << c.upper;
    EXPECT_EQ(h2.Logged(kCatEff, kMsgOuterKnotInside), !c.ok) << c.lower << " " << c.upper;
    // Only the accepted case builds a spline. Its knot vector must begin at LOWERKNOT and end at
    // UPPERKNOT.
    if (!c.ok || ctx == nullptr) continue;
    const auto k = SplineKnots(ctx);
    EXPECT_EQ(k.front(), -2);
    EXPECT_EQ(k.back(), 10);
  }
}

TEST_F(Knots, RepeatedKnotsLowerThePower) {
  // Knots 2, 2, 5: powers 3, 2, 3. At x = 3: x, x^2, x^3, 1^3, 1^2, 0.
  const std::vector<double> list = {2, 5, 2};
  LevEffectStmt st = Stmt("t", kEftSpline, {});
  st.basis = 2;
  // With no constant, three power columns remain, plus one truncated column per knot: six in all.
  st.noConstant = 1;
  st.knotMethod = kKnotList;
  st.nList = 3;
  st.list = list.data();
  LevContext* ctx = One(st);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);
  const std::vector<double> want3 = {3, 9, 27, 1, 1, 0};
  // Row index equals x, because the data are 0..8.
  EXPECT_EQ(s.rows[3], want3);
  // x = 7: (7-2)^3 = 125, (7-2)^2 = 25, (7-5)^3 = 8.
  const std::vector<double> want7 = {7, 49, 343, 125, 25, 8};
  EXPECT_EQ(s.rows[7], want7);
  // Restricted cubic with a repeated knot is rejected.
  MemHost h2;
  MemData d2;
  d2.Num("x", {0, 1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::int32_t> v = {1};
  const std::vector<double> rep = {2, 2, 5};
  LevEffectStmt rc = Stmt("r", kEftSpline, v);
  rc.natural = 1;
  rc.knotMethod = kKnotList;
  rc.nList = 3;
  rc.list = rep.data();
  SpecModel sm;
  sm.stmts.push_back(rc);
  sm.Effect({}, {}, {0});
  int r = 0;
  EXPECT_EQ(Build(h2, d2, sm, true, true, &r), nullptr);
  EXPECT_TRUE(h2.Logged(kCatEff, kMsgRcsListRepeat));
}

TEST_F(Knots, MoreRepeatsThanDegreePlusOneAreCut) {
  const std::vector<double> list = {3, 3, 3, 3, 3, 3};
  LevEffectStmt st = Stmt("t", kEftSpline, {});
  st.basis = 2;
  st.knotMethod = kKnotList;
  st.nList = 6;
  st.list = list.data();
  LevContext* ctx = One(st);
  ASSERT_NE(ctx, nullptr);
  // Six equal knots with degree 3 are cut to four repeats (degree + 1), and the cut is logged.
  EXPECT_EQ(SplineKnots(ctx), (std::vector<double>{3, 3, 3, 3}));
  EXPECT_TRUE(host.Logged(kCatEff, kMsgKnotRepeatsCut));
}

TEST(PercentileKnots, FrequenciesEqualReplicatedValues) {
  const std::vector<double> x = {1, 2, 3, 5, 8};
  const std::vector<double> w = {2, 1, 3, 1, 1};
  std::vector<double> rep;
  // Integer weights make the replicated list exactly equal to the weighted one: eight values.
  for (std::size_t k = 0; k < x.size(); ++k) rep.insert(rep.end(), static_cast<std::size_t>(w[k]), x[k]);
  const std::vector<double> q = {0.05, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 0.95};
  // Exact equality: weighting must give the same doubles as replication, not merely close ones.
  EXPECT_EQ(zlevPercentileKnots(x, w, q), zlevPercentileKnots(rep, {}, q));
  // The median of an even count is the mean of the two middle values.
  EXPECT_EQ(zlevPercentileKnots({1, 2, 3, 4}, {}, {0.5}), std::vector<double>{2.5});
  // No value: no knot read from an empty list.
  EXPECT_TRUE(zlevPercentileKnots({}, {}, {0.5}).empty());
}

TEST(PercentileKnots, MemberWithoutValuesIsRejected) {
  MemHost host;
  MemData data;
  // x is all missing, while y has values.
  data.Num("x", {Miss(), Miss()}).Num("y", {1, 2});
  std::vector<std::int32_t> v = {1};
  LevEffectStmt st = Stmt("p", kEftSpline, v);
  st.knotMethod = kKnotPercentiles;
  st.percentileKind = 2;
  SpecModel sm;
  sm.stmts.push_back(st);
  sm.Effect({}, {}, {0});
  auto* pool = host.NewPool();
  // The model is allocated directly from the pool so zlevmod and zlevrgi can run without the Build
  // helper.
  auto* m = static_cast<LevModel*>(host::Ops().poolAlloc(pool, sizeof(LevModel), 0x2006));
  m->fmtLenOption = -1;
  m->flags2 = kKeepMissing;  // the levelization keeps going, the knot placement must refuse
  ASSERT_EQ(zlevmod(m, data.Handle(), pool, sm.Spec(), 1, 1), 0);
  // Set again after zlevmod, so that the flag holds when zlevrgi runs.
  m->flags2 = kKeepMissing;
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  EXPECT_NE(zlevrgi(ctx), kRgiReady);
}

// ---- polynomial ----

TEST(Polynomial, MonomialsInDegreeThenMemberOrder) {
  // Runs once unstandardized and once with standardize 3. The oracle below standardizes by the
  // mean and the (N - 1) standard deviation.
  for (int standardize : {0, 3}) {
    MemHost host;
    MemData data;
    const std::vector<double> xs = {1, 2, 4, -1, 0.5}, ys = {3, -2, 0, 1, 5};
    data.Num("x", xs).Num("y", ys);
    std::vector<std::int32_t> v = {1, 2};
    LevEffectStmt st = Stmt("p", kEftPolynomial, v);
    st.degree = 3;
    st.standardize = static_cast<std::uint8_t>(standardize);
    SpecModel sm;
    sm.stmts.push_back(st);
    sm.Effect({}, {}, {0});
    LevContext* ctx = Build(host, data, sm, true);
    ASSERT_NE(ctx, nullptr);
    // Degree 3 in two members gives 2 + 3 + 4 = 9 monomials.
    ASSERT_EQ(ctx->model->nParm, 9);  // x y | x2 xy y2 | x3 x2y xy2 y3
    // Names join the statement name to member names, with ^ for powers and * between members.
    EXPECT_EQ(ParmNames(*ctx->model), (std::vector<std::string>{"px", "py", "px^2", "px*y", "py^2", "px^3",
                                                                "px^2*y", "px*y^2", "py^3"}));
    // Oracle: mean and standard deviation (N - 1) by hand.
    const auto meanSd = [](const std::vector<double>& a) {
      double s = 0;
      for (double t : a) s += t;
      const double mu = s / static_cast<double>(a.size());
      double q = 0;
      for (double t : a) q += (t - mu) * (t - mu);
      return std::pair<double, double>(mu, std::sqrt(q / static_cast<double>(a.size() - 1)));
    };
    const auto [mx, sx] = meanSd(xs);
    const auto [my, sy] = meanSd(ys);
    const Scored s = ScoreAll(ctx, data);
    for (std::size_t k = 0; k < xs.size(); ++k) {
      const double x = standardize ? (xs[k] - mx) / sx : xs[k];
      const double y = standardize ? (ys[k] - my) / sy : ys[k];
      const std::vector<double> want = {x, y, x * x, x * y, y * y, x * x * x, x * x * y, x * y * y, y * y * y};
      ASSERT_EQ(s.rows[k].size(), want.size());
      for (std::size_t c = 0; c < want.size(); ++c) EXPECT_NEAR(s.rows[k][c], want[c], 1e-12) << k << " " << c;
    }
  }
}

TEST(Polynomial, ClassMemberIsRejected) {
  MemHost host;
  MemData data;
  data.Num("x", {1, 2}).Num("a", {1, 2});
  std::vector<std::int32_t> v = {2};
  SpecModel sm;
  LevClassRequest rq{};
  // a (variable 2) is declared as a class variable and then used as a polynomial member.
  rq.var = 2;
  rq.param = -1;
  sm.classes.push_back(rq);
  sm.stmts.push_back(Stmt("p", kEftPolynomial, v));
  sm.Effect({}, {}, {0});
  int rc = 0;
  EXPECT_EQ(Build(host, data, sm, true, true, &rc), nullptr);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgPolyClass));
}

// ---- lag ----

// EFFECT la = LAG(a / PERIOD=t WITHIN=id) over data (id, t, a), a reference coded.
struct LagModel {
  // v holds a (variable 3), subj holds id (variable 1), and timeVar is t (variable 2). The vectors
  // live beside sm because the statement keeps pointers into them.
  std::vector<std::int32_t> v = {3}, subj = {1};
  SpecModel sm;
  LagModel() {
    LevEffectStmt st = Stmt("la", kEftLag, v);
    st.nSubjects = 1;
    st.subjects = subj.data();
    st.timeVar = 2;
    LevClassRequest rq{};
    rq.var = 3;
    rq.param = kParamReference;
    sm.classes.push_back(rq);
    sm.stmts.push_back(st);
    sm.Effect({}, {}, {0});
  }
};

TEST(Lag, ColumnsEqualHandTable) {
  MemHost host;
  MemData data;
  // Subjects 1 and 2; periods 1..3; A has levels 1, 2, 3 (reference coding, last reference).
  data.Num("id", {1, 1, 1, 2, 2, 2})
      .Num("t", {1, 2, 3, 1, 2, 3})
      .Num("a", {1, 3, 2, 2, 1, 1});
  const LagModel lm;
  const SpecModel& sm = lm.sm;
  LevContext* ctx = Build(host, data, sm, true);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->model->nParm, 2);
  const Scored s = ScoreAll(ctx, data);
  // Lag 1: first period of a subject -> zeros; else the previous period's A, reference coded.
  const std::vector<std::vector<double>> want = {{0, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 0}};
  EXPECT_EQ(ParmNames(*ctx->model), (std::vector<std::string>{"la1", "la2"}));
  // A model that keeps its stored names gets its labels only.
  LevModel* m = ctx->model;
  // With keepNames set, zlevParmName leaves the stored names alone. Only the cleared label of
  // column 0 is made again.
  m->keepNames = 1;
  m->parmName[0] = const_cast<char*>("Stored");
  m->parmLabel[0] = nullptr;
  ASSERT_EQ(zlevParmName(ctx), 0);
  EXPECT_STREQ(m->parmName[0], "Stored");
  EXPECT_STREQ(m->parmName[1], "la2");
  ASSERT_NE(m->parmLabel[0], nullptr);
  EXPECT_STREQ(m->parmLabel[0], "la 1");
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(s.rows[k], want[k]) << "obs " << k + 1;
}

TEST(Lag, MissingPeriodOrUnknownSubjectIsNotScored) {
  MemHost host;
  MemData lev;
  lev.Num("id", {1, 1, 2, 2}).Num("t", {1, 2, 1, 3}).Num("a", {1, 2, 2, 1});
  const LagModel lm;
  const SpecModel& sm = lm.sm;
  LevContext* ctx = Build(host, lev, sm, true);
  ASSERT_NE(ctx, nullptr);
  // Subject 2 at period 3 has no period 2 record; subject 7 is unknown.
  MemData score;
  // The levelizing data give subject 2 only periods 1 and 3, so period 3 has no previous record.
  // Subject 7 never occurs.
  score.Num("id", {2, 7}).Num("t", {3, 2}).Num("a", {1, 1});
  const Scored s = ScoreAll(ctx, score);
  EXPECT_NE(s.status[0] & kObsExplMissing, 0);
  EXPECT_NE(s.status[1] & kObsExplMissing, 0);
}

TEST(Lag, CellGivenTwiceIsAnError) {
  MemHost host;
  MemData data;
  // Subject 1 has two records for period 1.
  data.Num("id", {1, 1}).Num("t", {1, 1}).Num("a", {1, 2});
  const LagModel lm;
  const SpecModel& sm = lm.sm;
  int rc = 0;
  EXPECT_EQ(Build(host, data, sm, true, true, &rc), nullptr);
  EXPECT_EQ(rc, kRgiEftFailed);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgLagCellTwice));
}

// ---- statement processing ----

TEST(EffectStatements, ExpansionIntoEveryCombination) {
  MemHost host;
  MemData data;
  data.Num("x", {1, 2, 3, 4, 5, 6}).Num("y", {2, 1, 4, 3, 6, 5});
  // Multiscale spline over levels 0..1 makes two effect variables; split over x and y with
  // levels 0..2 makes six; crossing the first with a split one of three: 2 x 3.
  std::vector<std::int32_t> vx = {1}, vxy = {1, 2};
  // Levels 0..1 give two effect variables for a, and levels 0..2 give three for b: five in all.
  LevEffectStmt a = Stmt("a", kEftSpline, vx);
  a.knotMethod = kKnotMultiscale;
  a.levelFirst = 0;
  a.levelLast = 1;
  LevEffectStmt b = Stmt("b", kEftSpline, vx);
  b.knotMethod = kKnotMultiscale;
  b.levelFirst = 0;
  b.levelLast = 2;
  SpecModel sm;
  sm.stmts = {a, b};
  // Crossing a with b gives 2 x 3 = 6 effects after the intercept.
  sm.Effect({}, {}, {0, 1});
  auto* pool = host.NewPool();
  auto* m = static_cast<LevModel*>(host::Ops().poolAlloc(pool, sizeof(LevModel), 0x2006));
  m->fmtLenOption = -1;
  m->nameLimit = 20;
  ASSERT_EQ(zlevmod(m, data.Handle(), pool, sm.Spec(), 0, 1), 0);
  ASSERT_EQ(m->nEftVar, 5);
  ASSERT_EQ(m->nEffect, 7);  // Intercept + 6
  EXPECT_EQ(std::string(m->effects[0].name), "Intercept");
  EXPECT_EQ(std::string(m->effects[1].name), "a_S0*b_S0");
  EXPECT_EQ(std::string(m->effects[6].name), "a_S1*b_S2");
  // a's variables are indices 0 and 1, and b's are 2 to 4. So a_S1*b_S2 lists 1 and 4.
  EXPECT_EQ(m->effects[6].eftList[0], 1);
  EXPECT_EQ(m->effects[6].eftList[1], 4);
}

TEST(EffectStatements, SplineOptionWarningsAndErrors) {
  MemHost host;
  MemData data;
  data.Num("x", {1, 2, 3});
  std::vector<std::int32_t> vx = {1};
  LevModel m{};
  host::Pool* pool = host.NewPool();
  SplineControl* sp = nullptr;
  LevEffectStmt st = Stmt("s", kEftSpline, vx);
  st.natural = 1;
  st.basis = 1;
  st.degree = 2;
  // NATURAL with basis 1 and degree 2 is accepted with two warnings. The spline is changed to
  // bspline 2 and degree 3.
  EXPECT_EQ(zlevParseSpline(&m, st, 1, pool, &sp), 0);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgNaturalBspline));
  EXPECT_TRUE(host.Logged(kCatEff, kMsgNaturalDegree));
  EXPECT_EQ(sp->bspline, 2);
  EXPECT_EQ(sp->degree, 3);
  EXPECT_GE(m.highestLevel, 4);
  const std::vector<double> bad = {-1, 50};
  LevEffectStmt pc = Stmt("p", kEftSpline, vx);
  pc.knotMethod = kKnotPercentiles;
  pc.nList = 2;
  pc.list = bad.data();
  // The percentile -1 is out of range, so the statement is refused with return 1.
  EXPECT_EQ(zlevParseSpline(&m, pc, 1, pool, &sp), 1);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgPercentileRange));
  const std::vector<double> shortList = {0, 1, 2};
  LevEffectStmt lb = Stmt("l", kEftSpline, vx);
  lb.knotMethod = kKnotListWithBoundary;
  lb.nList = 3;
  lb.list = shortList.data();
  // Three values are too few for a list that includes its boundary knots.
  EXPECT_EQ(zlevParseSpline(&m, lb, 1, pool, &sp), 1);
  EXPECT_TRUE(host.Logged(kCatEff, kMsgBoundaryTooShort));
}

TEST(EffectStatements, SplineValuesOutsideTheirDomainAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int method;
    std::vector<double> list;
    double lower, upper;
    int message;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"fractions below 0 and above 1", kKnotRangeFractions, {-1, 2, 1e300}, Miss(), Miss(), kMsgRangeFraction},
      {"a fraction above 1", kKnotRangeFractions, {0.5, 1.5}, Miss(), Miss(), kMsgRangeFraction},
      {"fractions at the ends of the range", kKnotRangeFractions, {0, 0.5, 1}, Miss(), Miss(), 0},
      {"LOWERKNOT above UPPERKNOT", kKnotEqual, {}, 1e300, -1e300, kMsgOuterKnotOrder},
      {"LOWERKNOT equal to UPPERKNOT", kKnotEqual, {}, 4, 4, 0},
      {"an infinite LOWERKNOT", kKnotEqual, {}, -inf, Miss(), kMsgKnotNotFinite},
      {"an infinite UPPERKNOT", kKnotEqual, {}, Miss(), inf, kMsgKnotNotFinite},
      {"an infinite listed knot", kKnotList, {1, inf}, Miss(), Miss(), kMsgKnotNotFinite},
      {"an infinite range fraction", kKnotRangeFractions, {inf}, Miss(), Miss(), kMsgKnotNotFinite},
  };
  std::vector<std::int32_t> vx = {1};
  for (const Case& c : cases) {
    MemHost host;
    LevModel m{};
    SplineControl* sp = nullptr;
    LevEffectStmt st = Stmt("s", kEftSpline, vx);
    st.knotMethod = c.method;
    st.nList = static_cast<std::int32_t>(c.list.size());
    st.list = c.list.data();
    st.lowerBoundary = c.lower;
    st.upperBoundary = c.upper;
    EXPECT_EQ(zlevParseSpline(&m, st, 1, host.NewPool(), &sp), c.message != 0 ? 1 : 0) << c.name;
    // For each case, exactly the expected message is logged, and neither of the other two.
    for (int msg : {kMsgRangeFraction, kMsgOuterKnotOrder, kMsgKnotNotFinite})
      EXPECT_EQ(host.Logged(kCatEff, msg), msg == c.message) << c.name << ": message " << msg;
    // Every refusal must raise highestLevel to at least 1012. Accepted cases only require it to be
    // nonnegative.
    EXPECT_GE(m.highestLevel, c.message != 0 ? 1012 : 0) << c.name;
  }
}

}  // namespace
}  // namespace kav::lev::test
