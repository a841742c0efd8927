// ROC sub-model statements: matching the statement's effects to the model's (names in any case,
// the intercept never counted), dropping a statement that names the whole model, and laying the
// sub-model's estimates and covariance out over the model's columns from the selection mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/module.h"
#include "frame/seams.h"
#include "lev/lev.h"
#include "runtime/host_runtime.h"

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
  std::vector<lev::LevEffect> effects;
  LevModel model{};
  std::vector<std::vector<host::EffectName>> names;
  std::vector<host::Statement> stmts;
  std::vector<RocStatement> rocs;
};

TEST_F(SubModelTest, EffectsMatchInAnyCaseInModelOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::int32_t> effects;  // model effects of the sub-model, in model order
    std::int32_t notFound;
  };
  const std::vector<Case> cases = {
      {{"AGE", "Wt_Loss"}, {1, 4}, 0},
      {{"wt_loss", "sex"}, {2, 4}, 0},
      {{"ph_ecog  "}, {3}, 0},
      {{"age", "karnofsky"}, {1}, 1},
      {{"intercept", "age"}, {1}, 0},
  };
  for (const Case& c : cases) {
    Statements({c.names});
    ASSERT_EQ(zrskreadroc(&ctx, &model), 0);
    ASSERT_EQ(ctx.rocStmtHead, &rocs[0]);
    const RocStatement& s = rocs[0];
    EXPECT_EQ(s.notFound, c.notFound) << c.names[0];
    EXPECT_EQ(std::vector<std::int32_t>(s.effects, s.effects + s.effectCount), c.effects) << c.names[0];
    EXPECT_EQ(s.subModel, &model);
  }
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

TEST_F(SubModelTest, EstimatesLaidOutOverTheModelColumns) {
  // Four columns; the sub-model keeps columns 0 and 2.
  model.nParm = 4;
  lev::LevContext lc{};
  lc.model = &model;
  ctx.components->model = &lc;
  Statements({{"age"}});
  const double est[] = {0.5, -1.25};
  const double cov[] = {0.04, 0.01, 0.09};  // (0,0), (2,0), (2,2) in the packed lower triangle
  rocs[0].parmMask = "1010";
  rocs[0].maskLength = 4;
  rocs[0].estimates = const_cast<double*>(est);
  rocs[0].covariance = const_cast<double*>(cov);
  SourceNode node{};
  ASSERT_EQ(BuildSubModelSource(&ctx, &rocs[0], &node), 0);
  EXPECT_EQ(node.unusable, 0);
  EXPECT_EQ(node.model, &lc);
  ASSERT_NE(node.estObject, nullptr);
  ASSERT_NE(node.covObject, nullptr);
  EXPECT_EQ(std::vector<double>(node.estObject->data, node.estObject->data + 4),
            (std::vector<double>{0.5, 0, -1.25, 0}));
  // Packed rows: (0,0) | (1,0) (1,1) | (2,0) (2,1) (2,2) | (3,0) .. (3,3)
  EXPECT_EQ(std::vector<double>(node.covObject->data, node.covObject->data + 10),
            (std::vector<double>{0.04, 0, 0, 0.01, 0, 0.09, 0, 0, 0, 0}));
  // Without the host's fit for the group the source is not scored.
  rocs[0].estimates = nullptr;
  SourceNode other{};
  ASSERT_EQ(BuildSubModelSource(&ctx, &rocs[0], &other), 0);
  EXPECT_EQ(other.unusable, 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{211}));
}

}  // namespace
}  // namespace kav
