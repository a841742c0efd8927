// ROC sub-model statements: matching the statement's effects to the model's (names in any case,
// the intercept never counted), the sub-model's own description, dropping a statement that
// names the whole model, and the effect-by-effect layout of the estimates and covariance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/module.h"
#include "frame/seams.h"
#include "lev/lev.h"
#include "runtime/core/host_runtime.h"

namespace kav {
namespace {

class SubModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.MakeCurrent();
    mcn_main(&rt.controlBlock(), nullptr);
    ctx.rocInfo = &info;
    ASSERT_EQ(kavrskbr(&ctx), 0);
    ctx.components->inputData = reinterpret_cast<host::DataSet*>(&fakeData);
    for (const char* n : {"Intercept", "age", "sex", "ph_ecog", "wt_loss"}) {
      lev::LevEffect e{};
      e.name = n;
      e.nameLen = static_cast<std::int32_t>(std::strlen(n));
      // Every effect but the intercept has a member (an effect without one is an intercept).
      if (std::strcmp(n, "Intercept") != 0) {
        e.nContIn = 1;
        e.contList = &member;
      }
      effects.push_back(e);
    }
    model.nEffect = static_cast<std::int32_t>(effects.size());
    model.effects = effects.data();
  }
  void TearDown() override {
    if (ctx.ops != nullptr) rskTerminate(&ctx);
    host::Install(nullptr);
  }
  std::vector<int> Numbers() {
    std::vector<int> v;
    for (const auto& e : rt.log().Entries()) v.push_back(e.number);
    return v;
  }
  // One sub-model statement per list of names, linked in order.
  void Statements(const std::vector<std::vector<std::string>>& lists) {
    names.assign(lists.size(), {});
    stmts.assign(lists.size(), host::Statement{});
    rocs.assign(lists.size(), RocStatement{});
    for (std::size_t k = 0; k < lists.size(); ++k) {
      for (const std::string& n : lists[k]) {
        host::EffectName e{};
        std::memset(e.name, ' ', sizeof e.name);
        std::memcpy(e.name, n.data(), n.size());
        e.nameLen = static_cast<std::int32_t>(n.size());
        names[k].push_back(e);
      }
      stmts[k].effectCount = static_cast<std::int32_t>(names[k].size());
      stmts[k].effects = names[k].data();
      rocs[k].statement = &stmts[k];
      rocs[k].label = "S";
      rocs[k].labelLen = 1;
      if (k > 0) rocs[k - 1].next = &rocs[k];
    }
    ctx.rocStmtHead = &rocs.front();
    ctx.rocStmtTail = &rocs.back();
    ctx.rocStmtCount = static_cast<std::int32_t>(rocs.size());
  }

  runtime::HostRuntime rt;
  RocInfo info{};
  ProcContext ctx{};
  int fakeData = 0;
  std::int32_t member = 0;
  std::vector<lev::LevEffect> effects;
  LevModel model{};
  std::vector<std::vector<host::EffectName>> names;
  std::vector<host::Statement> stmts;
  std::vector<RocStatement> rocs;
};

TEST_F(SubModelTest, EffectsMatchInAnyCaseInModelOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> subEffects;  // the sub-model's effects, in the model's spelling
    std::vector<std::int32_t> effects;    // model effect of each sub-model effect (-1: intercept)
    std::int32_t notFound;
  };
  const std::vector<Case> cases = {
      {{"AGE", "Wt_Loss"}, {"Intercept", "age", "wt_loss"}, {-1, 1, 4}, 0},
      {{"wt_loss", "sex"}, {"Intercept", "sex", "wt_loss"}, {-1, 2, 4}, 0},
      {{"ph_ecog  "}, {"Intercept", "ph_ecog"}, {-1, 3}, 0},
      {{"age", "karnofsky"}, {}, {}, 1},
      {{"intercept", "age"}, {"Intercept", "age"}, {-1, 1}, 0},
  };
  for (const Case& c : cases) {
    Statements({c.names});
    ASSERT_EQ(zrskreadroc(&ctx, &model), 0);
    ASSERT_EQ(ctx.rocStmtHead, &rocs[0]);
    const RocStatement& s = rocs[0];
    EXPECT_EQ(s.notFound, c.notFound) << c.names[0];
    if (c.notFound != 0) {
      EXPECT_EQ(s.subModel, nullptr);
      continue;
    }
    ASSERT_NE(s.subModel, nullptr);
    EXPECT_NE(s.subModel, &model);
    std::vector<std::string> sub;
    for (std::int32_t i = 0; i < s.subModel->nEffect; ++i) {
      sub.emplace_back(s.subModel->effects[i].name, static_cast<std::size_t>(s.subModel->effects[i].nameLen));
    }
    EXPECT_EQ(sub, c.subEffects) << c.names[0];
    EXPECT_EQ(s.effectCount, static_cast<std::int32_t>(c.effects.size()) - 1);
    EXPECT_EQ(std::vector<std::int32_t>(s.effects, s.effects + s.subModel->nEffect), c.effects) << c.names[0];
  }
  // The model's own description is left as it was.
  EXPECT_EQ(model.nEffect, 5);
  EXPECT_EQ(model.effects, effects.data());
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(SubModelTest, StatementNamingTheWholeModelIsDropped) {
  Statements({{"age"}, {"AGE", "sex", "PH_ECOG", "wt_loss"}, {"sex"}});
  ASSERT_EQ(zrskreadroc(&ctx, &model), 0);
  EXPECT_EQ(Numbers(), (std::vector<int>{215}));
  EXPECT_EQ(ctx.maxReturnCode, 4);
  EXPECT_EQ(ctx.rocStmtCount, 2);
  EXPECT_EQ(ctx.rocStmtHead, &rocs[0]);
  EXPECT_EQ(rocs[0].next, &rocs[2]);
  EXPECT_EQ(ctx.rocStmtTail, &rocs[2]);
}

TEST_F(SubModelTest, LastStatementDroppedMovesTheTail) {
  Statements({{"sex"}, {"age", "sex", "ph_ecog", "wt_loss"}});
  ASSERT_EQ(zrskreadroc(&ctx, &model), 0);
  EXPECT_EQ(ctx.rocStmtTail, &rocs[0]);
  EXPECT_EQ(rocs[0].next, nullptr);
}

TEST_F(SubModelTest, WithoutModelOrDataStatusFive) {
  Statements({{"age"}});
  EXPECT_EQ(zrskreadroc(&ctx, nullptr), 5);
  ctx.components->inputData = nullptr;
  EXPECT_EQ(zrskreadroc(&ctx, &model), 5);
}

// Effect by effect, the packed covariance is read up to the row itself: the column counter of a
// row never passes the row (the last row would otherwise read past the packed triangle).
TEST_F(SubModelTest, EffectLayoutReadsOnlyTheLowerTriangle) {
  // Model columns: age 0, ph_ecog 1-3, wt_loss 4; the sub-model keeps age and ph_ecog columns
  // 1 and 3 (an unselected column in between) as its columns 0, 1, 2.
  effects[1].firstCol = 0;
  effects[1].nCols = 1;
  effects[3].firstCol = 1;
  effects[3].nCols = 3;
  effects[4].firstCol = 4;
  effects[4].nCols = 1;
  effects[0].nCols = 0;
  model.nParm = 5;
  std::vector<lev::LevEffect> subEffects(2);
  subEffects[0] = effects[1];
  subEffects[1] = effects[3];
  subEffects[1].firstCol = 1;
  LevModel sub{};
  sub.nEffect = 2;
  sub.effects = subEffects.data();
  sub.nParm = 4;  // the third ph_ecog column of the sub-model stays unused
  std::int32_t map[] = {1, 3};
  Statements({{"age", "ph_ecog"}});
  RocStatement& s = rocs[0];
  s.effects = map;
  s.effectCount = 2;
  s.parmMask = "11010";
  s.maskLength = 5;
  const double est[] = {0.5, -1.0, 2.0};
  // Packed over the three selected parameters, with a sentinel that must never be read.
  const double cov[] = {1, 2, 3, 4, 5, 6, 999};
  s.estimates = const_cast<double*>(est);
  s.covariance = const_cast<double*>(cov);
  std::vector<double> e(4, 0), c(10, 0);
  // Three selected parameters for four sub-model columns: refused both ways.
  EXPECT_FALSE(LayOutSubModelEstimates(&s, &model, &sub, false, e.data(), c.data()));
  EXPECT_FALSE(LayOutSubModelEstimates(&s, &model, &sub, true, e.data(), c.data()));
  sub.nParm = 3;
  subEffects[1].nCols = 2;
  e.assign(3, 0);
  c.assign(6, 0);
  // Selected column 3 of ph_ecog is its column index 2, which the sub-model's effect lacks.
  EXPECT_FALSE(LayOutSubModelEstimates(&s, &model, &sub, false, e.data(), c.data()));
  s.parmMask = "11100";
  e.assign(3, 0);
  c.assign(6, 0);
  ASSERT_TRUE(LayOutSubModelEstimates(&s, &model, &sub, false, e.data(), c.data()));
  EXPECT_EQ(e, (std::vector<double>{0.5, -1.0, 2.0}));
  EXPECT_EQ(c, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SubModelTest, WithoutTheHostsFitTheSourceIsLeftOut) {
  model.nParm = 4;
  lev::LevContext lc{};
  lc.model = &model;
  ctx.components->model = &lc;
  Statements({{"age"}});
  SourceNode node{};
  ASSERT_EQ(BuildSubModelSource(&ctx, &rocs[0], &node), 0);
  EXPECT_EQ(node.unusable, 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{211}));
}

}  // namespace
}  // namespace kav
