// Design rows: class coding under the parameterizations, crossing, nesting, no intercept,
// less-than-full-rank combinations, continuous standardization, effect variables, and the
// observation status bits.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "lev_test_util.h"
#include "numeric/missing.h"

namespace kav::lev::test {
namespace {

using Row = std::vector<double>;

// Design row of the observation whose class value is `level` (a level index of A in a data
// set holding A's values 1..n in order), without the intercept column.
struct CodingCase {
  // Names the generated test and tags every failure message of the case.
  const char* name;
  int param;
  // A level index counted from 0, or one of the named choices; reference_ref_index1 uses 1, so its
  // second level is the reference and gets the all-zero row.
  int ref;
  std::vector<double> values;  // data values of A (level order is numeric order)
  // Holds only the class columns; the test puts the intercept's 1.0 in front before comparing.
  std::vector<Row> rows;       // expected class columns, per observation
};

class Coding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(Coding, RowsPerLevel) {
  const CodingCase& c = GetParam();
  MemHost host;
  MemData data;
  data.Num("A", c.values);
  ModelBuilder b(data.Handle());
  b.Class("A", ClassSpec().Param(c.param).Ref(c.ref)).Effect("A");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);
  ASSERT_EQ(s.rows.size(), c.rows.size());
  for (std::size_t k = 0; k < c.rows.size(); ++k) {
    // Every value of A was seen when the levels were built, so no status bit may be set.
    ASSERT_EQ(s.status[k], 0);
    Row want{1.0};
    want.insert(want.end(), c.rows[k].begin(), c.rows[k].end());
    ASSERT_EQ(s.rows[k].size(), want.size()) << c.name;
    // Compared with a tolerance because codings such as step are computed through a square root.
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(s.rows[k][j], want[j], 1e-12) << c.name << " obs " << k << " col " << j;
  }
}

// Effect coding gives the reference level all -1 and reference coding all 0. Ordinal coding with
// four levels gives level k (from 0) k leading ones. Polynomial coding uses A's values, not level
// indices, so the values 0, 1 and 2 give x and x squared: (0,0), (1,1), (2,4).
INSTANTIATE_TEST_SUITE_P(
    Design, Coding,
    ::testing::Values(
        CodingCase{"effect_ref_last", kParamEffect, kRefLast, {1, 2, 3}, {{1, 0}, {0, 1}, {-1, -1}}},
        CodingCase{"reference_ref_last", kParamReference, kRefLast, {1, 2, 3}, {{1, 0}, {0, 1}, {0, 0}}},
        CodingCase{"effect_ref_first", kParamEffect, kRefFirst, {1, 2, 3}, {{-1, -1}, {1, 0}, {0, 1}}},
        CodingCase{"reference_ref_index1", kParamReference, 1, {1, 2, 3}, {{1, 0}, {0, 0}, {0, 1}}},
        CodingCase{"ordinal_4", kParamOrdinal, kRefLast, {1, 2, 3, 4}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}},
        CodingCase{"step_2", kParamStep, kRefLast, {1, 2}, {{-1}, {1}}},
        // h = sqrt(1.5*3/8) for three levels.
        CodingCase{"step_3", kParamStep, kRefLast, {1, 2, 3},
                   {{-0.75, -0.75}, {0.75, -0.75}, {0.75, 0.75}}},
        CodingCase{"polynomial_zero_level", kParamPolynomial, kRefLast, {0, 1, 2}, {{0, 0}, {1, 1}, {2, 4}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Orthogonal codings: columns have mean 0, are orthogonal with squared norm n, and span the
// centred base coding. Checked against the plain definitions, not the coding routine.
TEST(Design, OrthogonalCodingsSpanTheCentredBase) {
  struct Case {
    int param;
    int baseParam;  // the plain coding whose centred columns span the same space
  };
  for (const Case c : {Case{kParamOrthEffect, kParamEffect}, Case{kParamOrthReference, kParamReference},
                       Case{kParamOrthOrdinal, kParamOrdinal}, Case{kParamOrthPolynomial, kParamPolynomial},
                       Case{kParamOrthStep, kParamStep}}) {
    MemHost host;
    MemData data;
    // One observation per level, so there are n = 4 rows and each coding has m = n - 1 = 3
    // columns.
    data.Num("A", {1, 2, 3, 5});
    const int n = 4, m = 3;
    std::vector<Row> orth, base;
    for (int pass = 0; pass < 2; ++pass) {
      ModelBuilder b(data.Handle());
      // With no intercept, the first A effect takes all four levels as columns, and the second A
      // effect carries the coding under test. That is why each row is cut after its first n
      // columns. Both passes use Ref(1), so the two codings share their reference.
      b.Class("A", ClassSpec().Param(pass == 0 ? c.param : c.baseParam).Ref(1)).Effect("A").NoIntercept().Effect("A");
      LevContext* ctx = Levelize(host, data, b);
      ASSERT_NE(ctx, nullptr);
      const Scored s = ScoreAll(ctx, data);
      for (const Row& r : s.rows) (pass == 0 ? orth : base).push_back(Row(r.begin() + n, r.end()));
    }
    // Mean zero, orthogonal, norm^2 = n.
    for (int j = 0; j < m; ++j) {
      double mean = 0;
      for (int k = 0; k < n; ++k) mean += orth[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
      // The column sum stands in for the mean; when one is zero, so is the other.
      EXPECT_NEAR(mean, 0, 1e-10) << c.param;
      for (int i = 0; i < m; ++i) {
        double dot = 0;
        for (int k = 0; k < n; ++k) dot += orth[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] * orth[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
        // The diagonal gives the squared norm, which must be n; every product of two different
        // columns must be 0.
        EXPECT_NEAR(dot, i == j ? n : 0.0, 1e-10) << c.param;
      }
    }
    // Every centred base column lies in the span of the orthogonal columns.
    for (int j = 0; j < m; ++j) {
      Row b(static_cast<std::size_t>(n));
      double mean = 0;
      for (int k = 0; k < n; ++k) mean += base[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
      // Centres the base column by subtracting its mean, sum / n.
      for (int k = 0; k < n; ++k) b[static_cast<std::size_t>(k)] = base[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] - mean / n;
      Row resid = b;
      for (int i = 0; i < m; ++i) {
        double dot = 0;
        for (int k = 0; k < n; ++k) dot += orth[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(k)];
        // The orthogonal columns have squared norm n, so the projection coefficient on column i is
        // dot / n. Once every projection is subtracted, only the part outside their span is left.
        for (int k = 0; k < n; ++k) resid[static_cast<std::size_t>(k)] -= dot / n * orth[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
      }
      for (double r : resid) EXPECT_NEAR(r, 0, 1e-10) << c.param;
    }
  }
}

TEST(Design, InterceptOnly) {
  MemHost host;
  MemData data;
  data.Num("y", {1, 2, 3});
  ModelBuilder b(data.Handle());
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);
  // No effect was added, but the intercept remains, so every row is the single 1.
  for (const Row& r : s.rows) EXPECT_EQ(r, Row{1.0});
}

TEST(Design, ContinuousTimesEffectCodedClass) {
  MemHost host;
  MemData data;
  data.Num("x", {2, 2, 2, 5}).Num("A", {1, 2, 3, 1});
  ModelBuilder b(data.Handle());
  // Standardize(false) keeps x raw. Three effect-coded levels of A give x times (1,0), (0,1) or
  // (-1,-1); x=2 with A=3 gives (-2,-2).
  b.Class("A").Effect("x*A").Standardize(false);
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{1, 2, 0}));
  EXPECT_EQ(s.rows[1], (Row{1, 0, 2}));
  EXPECT_EQ(s.rows[2], (Row{1, -2, -2}));
  EXPECT_EQ(s.rows[3], (Row{1, 5, 0}));
}

TEST(Design, CrossedClassesSecondIsFaster) {
  MemHost host;
  MemData data;
  // A: 2 levels, B: 3 levels, all six combinations.
  data.Num("A", {1, 1, 1, 2, 2, 2}).Num("B", {1, 2, 3, 1, 2, 3});
  ModelBuilder b(data.Handle());
  b.Class("A").Class("B").Effect("A*B");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // The intercept, plus A's one column times B's two.
  ASSERT_EQ(ctx->model->nParm, 3);
  const Scored s = ScoreAll(ctx, data);
  // A coded [1] / [-1]; B coded [1,0] / [0,1] / [-1,-1]; product with B fastest.
  const std::vector<Row> want = {{1, 1, 0}, {1, 0, 1}, {1, -1, -1}, {1, -1, 0}, {1, 0, -1}, {1, 1, 1}};
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(s.rows[k], want[k]) << k;
}

TEST(Design, CrossedThreeByThreeProductOfCodings) {
  MemHost host;
  MemData data;
  std::vector<double> a, bv;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      a.push_back(i);
      bv.push_back(j);
    }
  data.Num("A", a).Num("B", bv);
  ModelBuilder b(data.Handle());
  b.Class("A").Class("B", ClassSpec().Param(kParamReference)).Effect("A*B");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // 1 + (3-1)*(3-1) columns.
  ASSERT_EQ(ctx->model->nParm, 5);
  const Scored s = ScoreAll(ctx, data);
  // Oracle: outer product of A's effect coding and B's reference coding, B fastest.
  const std::vector<Row> codeA = {{1, 0}, {0, 1}, {-1, -1}};
  const std::vector<Row> codeB = {{1, 0}, {0, 1}, {0, 0}};
  // The data loops over A outside and B inside, so observation k has A at level k/3 and B at level
  // k%3. For k=5 that is (0,1) times (0,0), so the row is {1,0,0,0,0}.
  for (std::size_t k = 0; k < 9; ++k) {
    Row want{1};
    for (double x : codeA[k / 3])
      for (double y : codeB[k % 3]) want.push_back(x * y);
    EXPECT_EQ(s.rows[k], want) << k;
  }
  // Each name joins the factor names with their level texts, A before B and B fastest.
  EXPECT_EQ(ParmNames(*ctx->model), (std::vector<std::string>{"Intercept", "A1B1", "A1B2", "A2B1", "A2B2"}));
}

TEST(Design, NoInterceptFirstClassEffectGetsAllLevels) {
  MemHost host;
  MemData data;
  data.Num("A", {1, 2, 3}).Num("B", {1, 2, 2});
  ModelBuilder b(data.Handle());
  b.Class("A").Class("B").NoIntercept().Effect("A").Effect("B");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // A takes all three levels as columns because there is no intercept. B, which comes second,
  // stays effect coded with one column: 1 for B=1 and -1 for B=2.
  ASSERT_EQ(ctx->model->nParm, 4);
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{1, 0, 0, 1}));
  EXPECT_EQ(s.rows[1], (Row{0, 1, 0, -1}));
  EXPECT_EQ(s.rows[2], (Row{0, 0, 1, -1}));
}

TEST(Design, NestedEffectPlacesColumnsByOuterLevel) {
  MemHost host;
  MemData data;
  data.Num("A", {1, 2, 3, 1, 2, 3}).Num("B", {1, 1, 1, 2, 2, 2});
  ModelBuilder b(data.Handle());
  b.Class("A").Class("B").Effect("A(B)");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // The intercept, plus A's two effect-coded columns for each of B's two levels, placed by B's
  // level.
  ASSERT_EQ(ctx->model->nParm, 5);
  const Scored s = ScoreAll(ctx, data);
  const std::vector<Row> want = {{1, 1, 0, 0, 0},  {1, 0, 1, 0, 0}, {1, -1, -1, 0, 0},
                                 {1, 0, 0, 1, 0}, {1, 0, 0, 0, 1}, {1, 0, 0, -1, -1}};
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(s.rows[k], want[k]) << k;
}

TEST(Design, LessThanFullRankUnseenCombination) {
  MemHost host;
  MemData train;
  train.Num("A", {1, 1, 2}).Num("B", {1, 2, 1});
  ModelBuilder b(train.Handle());
  // FullRank(false) gives A one column per level and A*B one column per combination seen in
  // training.
  b.Class("A").Class("B").FullRank(false).Effect("A").Effect("A*B");
  LevContext* ctx = Levelize(host, train, b);
  ASSERT_NE(ctx, nullptr);
  const LevModel& m = *ctx->model;
  // Intercept 1, A 2 levels, A*B three occurring combinations.
  ASSERT_EQ(m.nParm, 1 + 2 + 3);
  EXPECT_EQ(m.effects[2].nCombos, 3);
  MemData test;
  // Observation 0 (A=2, B=2) is a combination never seen, although each of its levels was.
  // Observation 1 (A=1, B=2) is a seen combination.
  test.Num("A", {2, 1}).Num("B", {2, 2});
  const Scored s = ScoreAll(ctx, test);
  EXPECT_EQ(s.status[0] & (kObsExplMissing | kObsEffectFailed), kObsExplMissing | kObsEffectFailed);
  // Both levels are known on their own, so this is not an unknown level.
  EXPECT_EQ(s.status[0] & kObsUnknownLevel, 0);
  // Row of the unseen combination: the effect's columns stay 0.
  Row row(6, -1.0);
  // Starts reading the test data again at its first observation. The row is first filled with -1,
  // so any column left unwritten would still show -1.
  ctx->GetInit(ctx);
  ctx->GetNext(ctx);
  // The observation's status is checked above (s.status[0]); here only the row it leaves.
  (void)zlevrgd(ctx, nullptr, nullptr, nullptr);
  (void)zlevrgx(ctx, nullptr, nullptr, row.data());
  // The intercept, then A=2 in A's second column; all three combination columns stay 0.
  EXPECT_EQ(row, (Row{1, 0, 1, 0, 0, 0}));
  // A seen combination (A=1,B=2): combos sorted (1,1),(1,2),(2,1).
  EXPECT_EQ(s.status[1], 0);
  // (1,2) is the second sorted combination, so its 1 falls in the fifth column, after the
  // intercept and A's two columns.
  EXPECT_EQ(s.rows[1], (Row{1, 1, 0, 0, 1, 0}));
}

TEST(Design, LessThanFullRankMovesReferenceLast) {
  MemHost host;
  MemData data;
  data.Num("A", {1, 2, 3});
  ModelBuilder b(data.Handle());
  // Without full rank, the reference level, chosen here as the first, is moved to the end of the
  // level order.
  b.Class("A", ClassSpec().Ref(kRefFirst)).FullRank(false).Effect("A");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (std::vector<std::string>{"2", "3", "1"}));
  const Scored s = ScoreAll(ctx, data);
  // A=1, now last, sets the last column; A=2, now first, sets the first.
  EXPECT_EQ(s.rows[0], (Row{1, 0, 0, 1}));
  EXPECT_EQ(s.rows[1], (Row{1, 1, 0, 0}));
}

TEST(Design, ContinuousStandardizedByMidrangeAndScaleZeroGivesZero) {
  MemHost host;
  MemData data;
  data.Num("x", {0, 4, 10}).Num("c", {7, 7, 7});
  ModelBuilder b(data.Handle());
  b.Effect("x").Effect("c");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // The constant c and the varying x get different status values.
  EXPECT_EQ(ctx->model->contVars[1].status, 1);
  EXPECT_EQ(ctx->model->contVars[0].status, 2);
  // x spans 0 to 10, so its midrange is 5 and its half-range 5, and 0, 4, 10 map to -1, -0.2, 1. c
  // is constant, so its scale is zero and its column is 0.
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{1, -1, 0}));
  EXPECT_EQ(s.rows[1], (Row{1, -0.2, 0}));
  EXPECT_EQ(s.rows[2], (Row{1, 1, 0}));
}

TEST(Design, StatusBits) {
  MemHost host;
  MemData train;
  // Training gives A the levels {1,2} and U the levels {5,6}.
  train.Num("x", {1, 2, 3}).Num("A", {1, 2, 2}).Num("U", {5, 6, 5});
  ModelBuilder b(train.Handle());
  b.Class("A").Class("U").Effect("x").Effect("A");  // U is a class variable outside every effect
  LevContext* ctx = Levelize(host, train, b);
  ASSERT_NE(ctx, nullptr);
  MemData test;
  // One fault per observation: x missing, A unseen (9), U unseen (9), and A missing.
  test.Num("x", {Miss(), 1, 1, 1}).Num("A", {1, 9, 1, Miss()}).Num("U", {5, 5, 9, 5});
  const Scored s = ScoreAll(ctx, test);
  // A missing continuous value also fails the effect that multiplies it.
  EXPECT_EQ(s.status[0], kObsExplMissing | kObsContMissing | kObsEffectFailed);
  // Unknown level of a variable used by an effect: the row cannot be computed.
  EXPECT_EQ(s.status[1], kObsExplMissing | kObsUnknownLevel | kObsEffectFailed);
  // Unknown level of a variable outside every effect: flagged, but no failed effect.
  EXPECT_EQ(s.status[2], kObsExplMissing | kObsUnknownLevel);
  // A missing class value is an unknown level.
  EXPECT_EQ(s.status[3], kObsExplMissing | kObsUnknownLevel | kObsEffectFailed);
}

TEST(Design, MultimemberColumnsCountLevelsOverMembers) {
  MemHost host;
  MemData data;
  data.Text("P", {"b", "a", "c"}).Text("Q", {"a", "d", "c"});
  ModelBuilder b(data.Handle());
  // The members' level texts are pooled and sorted into a, b, c, d. A row counts each member's
  // level, so P=c with Q=c gives 2 in c's column.
  b.Class("P").Class("Q").Multimember("mm", {"P", "Q"}).Effect("mm").NoIntercept();
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Columns: a, b, c, d.
  ASSERT_EQ(ctx->model->nParm, 4);
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{1, 1, 0, 0}));
  EXPECT_EQ(s.rows[1], (Row{1, 0, 0, 1}));
  EXPECT_EQ(s.rows[2], (Row{0, 0, 2, 0}));
  EXPECT_EQ(ParmNames(*ctx->model), (std::vector<std::string>{"mma", "mmb", "mmc", "mmd"}));
}

TEST(Design, MultimemberNormalizedWeights) {
  MemHost host;
  MemData data;
  data.Num("P", {1, 2}).Num("Q", {2, 2}).Num("wp", {1, 3}).Num("wq", {3, 1});
  ModelBuilder b(data.Handle());
  // Weights are normalized within each observation. In the first, P=1 with weight 1 and Q=2 with
  // weight 3 give 1/4 and 3/4. In the second, both members are level 2, so (3+1)/4 gives 1.
  b.Class("P").Class("Q").Multimember("mm", {"P", "Q"}, {"wp", "wq"}, true).Effect("mm").NoIntercept().Standardize(false);
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{0.25, 0.75}));
  EXPECT_EQ(s.rows[1], (Row{0, 1}));
}

TEST(Design, CollectionCrossedWithClass) {
  MemHost host;
  MemData data;
  data.Num("x", {3, 4, 5}).Num("A", {1, 2, 3}).Num("B", {1, 2, 1});
  ModelBuilder b(data.Handle());
  // col yields x and A's two effect columns, and col*B multiplies each of them by B's single
  // column, 1 for B=1 and -1 for B=2. For example, x=4, A=2, B=2 gives (-4, 0, -1).
  b.Class("A").Class("B").Collection("col", {"x", "A"}).Effect("col").Effect("col*B").Standardize(false);
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // col: x, A coded (2 columns) = 3 columns; col*B: B's 1 column times col's 3.
  ASSERT_EQ(ctx->model->nParm, 1 + 3 + 3);
  const Scored s = ScoreAll(ctx, data);
  EXPECT_EQ(s.rows[0], (Row{1, 3, 1, 0, 3, 1, 0}));
  EXPECT_EQ(s.rows[1], (Row{1, 4, 0, 1, -4, 0, -1}));
  EXPECT_EQ(s.rows[2], (Row{1, 5, -1, -1, 5, -1, -1}));
}

TEST(Design, EffectVariableOfUnknownTypeIsReportedNotBuilt) {
  MemHost host;
  MemData data;
  data.Num("x", {1, 2, 3});
  ModelBuilder b(data.Handle());
  b.Effect("x");
  host::Pool* pool = host.NewPool();
  LevModel* m = b.Build(pool);
  ASSERT_NE(m, nullptr);
  // An effect variable whose type has no column computation (a damaged or newer store).
  m->nEftVar = 1;
  // The model is changed after Build, so the failure appears only when a context prepares rows.
  m->eftVars = static_cast<LevEftVar*>(host::Ops().poolAlloc(pool, sizeof(LevEftVar), 0x3006));
  m->eftVars[0].name = "odd";
  m->eftVars[0].nameLen = 3;
  m->eftVars[0].type = 9;
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  EXPECT_EQ(zlevrgi(ctx), kRgiEftFailed);
  EXPECT_TRUE(host.Logged(kCatLev, kMsgTermNotBuilt));
  // A second, fresh context checks that the other entry point also refuses the same model.
  LevContext* ctx2 = NewContext(pool, data.Handle(), m);
  EXPECT_EQ(zlevseci(ctx2, pool, 0), kSeciNotBuilt);
}

TEST(Design, CombinationLookupMatchesLinearScan) {
  // zlevwel against a plain scan over random occurring combinations.
  LevEffect ef{};
  std::int32_t crossed[2] = {0, 1}, nested[1] = {2};
  ef.nCrossed = 2;
  ef.crossedList = crossed;
  ef.nNested = 1;
  ef.nestedList = nested;
  ef.nClassIn = 3;
  // Keys are ordered with the nested level first, which is the sort order of the table. Each table
  // row stores crossed0, crossed1, then nested.
  std::vector<std::array<std::int32_t, 3>> keys;  // (nested, crossed0, crossed1)
  unsigned seed = 7;
  // A fixed-seed linear congruential generator, so the key set is the same on every run. Its
  // ranges 3, 4 and 5 match the nested factor and the two crossed factors.
  const auto rnd = [&](int n) { seed = seed * 1103515245u + 12345u; return static_cast<std::int32_t>((seed >> 16) % static_cast<unsigned>(n)); };
  for (int k = 0; k < 60; ++k) keys.push_back({rnd(3), rnd(4), rnd(5)});
  // The table is built sorted by key and without duplicates.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::int32_t> rows;
  for (const auto& k : keys) rows.insert(rows.end(), {k[1], k[2], k[0]});
  ef.nCombos = static_cast<std::int32_t>(keys.size());
  ef.combos = rows.data();
  // Every level triple is tried, 60 in all, including those absent from the table.
  for (std::int32_t a = 0; a < 4; ++a)
    for (std::int32_t b = 0; b < 5; ++b)
      for (std::int32_t c = 0; c < 3; ++c) {
        // lev is indexed by class position: 0 and 1 are crossed and 2 is nested, as set by
        // crossedList and nestedList.
        const std::int32_t lev[3] = {a, b, c};
        // An absent combination must return nCombos, one past the last row.
        std::int32_t want = ef.nCombos;
        for (std::size_t r = 0; r < keys.size(); ++r)
          if (keys[r] == std::array<std::int32_t, 3>{c, a, b}) want = static_cast<std::int32_t>(r);
        EXPECT_EQ(zlevwel(&ef, lev), want);
      }
}

}  // namespace
}  // namespace kav::lev::test
