// The deep copy of a model description: the copy owns its member arrays (changing it leaves the
// source as it was), scores every observation as the source does, and recomputes formatted
// lengths and offsets under the source's option (a class variable with levels keeps the length
// of its level texts).
#include "lev_test_util.h"

namespace kav::lev::test {
namespace {

TEST(Copy, OwnArraysSameDesignRows) {
  MemHost host;
  MemData data;
  data.Num("x", {1.5, 2, 3.25, 4, 5, 6});
  data.Num("A", {1, 2, 3, 1, 2, 3});
  data.Num("B", {1, 1, 2, 2, 1, 2});
  ModelBuilder b(data.Handle());
  b.Class("A", ClassSpec().FmtLen(5)).Class("B").Multimember("mm", {"A", "B"}).Effect("x").Effect("A*B").Effect("mm");
  LevContext* src = Levelize(host, data, b);
  ASSERT_NE(src, nullptr);
  const LevModel* m = src->model;
  host::Pool* pool = host.NewPool();
  LevModel copy{};
  tlogczm(m, &copy, pool);

  EXPECT_EQ(copy.nParm, m->nParm);
  EXPECT_NE(copy.classVars, m->classVars);
  EXPECT_NE(copy.contVars, m->contVars);
  EXPECT_NE(copy.effects, m->effects);
  EXPECT_NE(copy.eftVars, m->eftVars);
  EXPECT_NE(copy.eftVars[0].colVal, m->eftVars[0].colVal);
  EXPECT_NE(copy.effVal, m->effVal);
  // Levels and their texts are shared read-only, with the lengths they were made with.
  EXPECT_EQ(copy.classVars[0].levelText, m->classVars[0].levelText);
  EXPECT_EQ(copy.classVars[0].fmtLen, 5);
  EXPECT_EQ(copy.classVars[1].fmtLen, m->classVars[1].fmtLen);
  EXPECT_EQ(copy.classVars[1].offset, 5);
  EXPECT_EQ(copy.sumFmtLen, 5 + m->classVars[1].fmtLen);
  EXPECT_EQ(copy.maxFmtLen, std::max(5, m->classVars[1].fmtLen));

  // Changing the copy leaves the source.
  const std::int32_t firstCol = m->effects[1].firstCol;
  copy.effects[1].firstCol = 99;
  copy.classVars[0].param = kParamReference;
  copy.contVars[0].centre = -1;
  EXPECT_EQ(m->effects[1].firstCol, firstCol);
  EXPECT_EQ(m->classVars[0].param, kParamEffect);
  EXPECT_NE(m->contVars[0].centre, -1);
  copy.effects[1].firstCol = firstCol;
  copy.classVars[0].param = kParamEffect;
  copy.contVars[0].centre = m->contVars[0].centre;

  // Scored through its own context, the copy gives the source's rows.
  const Scored want = ScoreAll(src, data);
  LevContext* other = NewContext(pool, data.Handle(), &copy);
  ASSERT_EQ(zlevrgi(other), kRgiReady);
  const Scored got = ScoreAll(other, data);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.rows, want.rows);
}

TEST(Copy, FormattedLengthsOfVariablesWithoutLevels) {
  MemHost host;
  MemData data;
  data.Num("A", {1, 2});
  data.Text("C", {"ab", "cde"});
  host::Pool* pool = host.NewPool();
  ModelBuilder b(data.Handle());
  b.Class("A").Class("C").Effect("A").Effect("C");
  LevModel* m = b.Build(pool);
  ASSERT_NE(m, nullptr) << b.Error();
  struct Case {
    std::int32_t option;
    std::int32_t a, c;  // formatted lengths of A (numeric) and C (character, length 8)
  };
  for (const Case& k : {Case{-1, 12, data.Find("C")->length}, Case{0, 16, 16}, Case{7, 7, 7}}) {
    m->fmtLenOption = k.option;
    LevModel copy{};
    tlogczm(m, &copy, pool);
    EXPECT_EQ(copy.classVars[0].fmtLen, k.a) << k.option;
    EXPECT_EQ(copy.classVars[1].fmtLen, k.c) << k.option;
    EXPECT_EQ(copy.classVars[0].offset, 0);
    EXPECT_EQ(copy.classVars[1].offset, k.a);
    EXPECT_EQ(copy.sumFmtLen, k.a + k.c);
    EXPECT_EQ(copy.maxFmtLen, std::max(k.a, k.c));
  }
}

}  // namespace
}  // namespace kav::lev::test
