// ROC sub-models on lung: the sub-model's own description and levelization context, and its
// estimates and covariance laid out over its columns both ways (selected parameters as they
// stand, or effect by effect). For every model the two layouts agree, and the sub-model's
// linear predictor and the variance of its design row equal (a) a plain x.beta written by hand
// from the data values and (b) the model's own design row with the selected estimates and
// covariance and zeros elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "frame/module.h"
#include "frame/seams.h"
#include "lev/lev.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/core/host_runtime.h"
#include "runtime/data/library.h"

namespace kav {
namespace {

// The values of the current observation by variable name.
using Values = std::function<double(const char*)>;
// Hand-written linear predictor of the sub-model from the values and the selected estimates
// (in model column order); null when only the model's design row serves as the oracle.
using Oracle = std::function<double(const Values&, const std::vector<double>&)>;

struct Member {
  std::string name;  // a continuous or CLASS variable, or "s" for the spline of age
};
struct Case {
  const char* name;
  std::vector<std::pair<std::string, int>> classes;  // CLASS variables and their coding
  bool fullRank;
  bool intercept;  // the model keeps an intercept (an AFT model)
  std::vector<std::vector<std::string>> effects;  // members of each effect, joined by '*'
  std::vector<std::string> statement;             // effect names as the ROC statement gives them
  Oracle oracle;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SubModelLayouts : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    runtime::FillDataOps(rt.ops());
    rt.MakeCurrent();
    libs.AssignSampleLibrary(std::string(KAV_DATA_DIR) + "/kavhelp");
    runtime::SetDataServices(runtime::DataServices{&libs, &cat});
    table = libs.Read(libs.Resolve("kavhelp.lung"), runtime::ValidVarName::V7);
    view = std::make_unique<runtime::DataView>(table);
    ds = runtime::MakeHostDataSet(*view, &cat);
    mcn_main(&rt.controlBlock(), nullptr);
    ctx.rocInfo = &info;
    ASSERT_EQ(kavrskbr(&ctx), 0);
    ctx.components->inputData = ds.get();
    ASSERT_EQ(host::Ops().poolCreate(&pool, 1 << 14, 0), 0);
  }
  void TearDown() override {
    if (ctx.ops != nullptr) rskTerminate(&ctx);
    host::Ops().poolDelete(pool);
    runtime::SetDataServices(runtime::DataServices{});
    host::Install(nullptr);
  }
  int Var(const std::string& name) {
    int n = 0;
    EXPECT_EQ(host::Ops().varFind(ds.get(), name.data(), static_cast<int>(name.size()), &n), 0) << name;
    return n;
  }
  // The model as a fitting step builds it: no standardization; a Cox model has no intercept
  // effect and codes its first CLASS effect against a reference level.
  LevContext* BuildModel(const Case& c) {
    lev::LevModelParts parts;
    std::map<std::string, int> classPos, contPos;
    for (const auto& [name, param] : c.classes) {
      lev::LevClassRequest rq{};
      rq.var = Var(name);
      rq.param = param;
      classPos[name] = static_cast<int>(parts.classes.size());
      parts.classes.push_back(rq);
    }
    const std::vector<double> knots = {50, 60, 70};
    splineKnots = knots;
    bool spline = false;
    for (const auto& members : c.effects) {
      std::vector<std::int32_t> cont, crossed;
      std::string name;
      for (const std::string& m : members) {
        name += (name.empty() ? "" : "*") + m;
        if (m == "s") {
          spline = true;
          crossed.push_back(lev::kEftStmtCode - 0);
        } else if (classPos.count(m) != 0) {
          crossed.push_back(classPos[m]);
        } else {
          if (contPos.count(m) == 0) {
            contPos[m] = static_cast<int>(parts.cont.size());
            parts.cont.push_back(Var(m));
          }
          cont.push_back(contPos[m]);
        }
      }
      parts.AddEffect(cont, crossed, {}, name);
    }
    if (spline) {
      splineVars = {Var("age")};
      lev::LevEffectStmt st = lev::DefaultEffectStmt();
      st.name = "s";
      st.nameLen = 1;
      st.type = lev::kEftSpline;
      st.nVars = 1;
      st.vars = splineVars.data();
      st.knotMethod = lev::kKnotList;
      st.nList = 3;
      st.list = splineKnots.data();
      parts.stmts.push_back(st);
    }
    auto* m = static_cast<LevModel*>(host::Ops().poolAlloc(pool, sizeof(LevModel), 0x3006));
    EXPECT_EQ(lev::zlevmod(m, ds.get(), pool, parts.Spec(), c.intercept ? 0 : 1, c.fullRank ? 1 : 0), 0);
    m->flags = static_cast<std::uint8_t>((m->flags | lev::kNoStandardize) & ~lev::kNoIntercept);
    auto* lc = static_cast<LevContext*>(host::Ops().poolAlloc(pool, sizeof(LevContext), 0x3006));
    auto* io = static_cast<lev::LevIo*>(host::Ops().poolAlloc(pool, sizeof(lev::LevIo), 0x3006));
    io->data = ds.get();
    io->pool = pool;
    lc->io = io;
    lc->model = m;
    EXPECT_EQ(lev::zlevrgi(lc), lev::kRgiReady);
    return lc;
  }

  runtime::HostRuntime rt;
  runtime::Libraries libs;
  runtime::FormatCatalog cat;
  std::shared_ptr<runtime::DataTable> table;
  std::unique_ptr<runtime::DataView> view;
  std::unique_ptr<host::DataSet> ds;
  RocInfo info{};
  ProcContext ctx{};
  host::Pool* pool = nullptr;
  std::vector<double> splineKnots;
  std::vector<std::int32_t> splineVars;
};

TEST_P(SubModelLayouts, BothLayoutsScoreAsThePlainDesign) {
  const Case& c = GetParam();
  LevContext* full = BuildModel(c);
  ASSERT_NE(full, nullptr);
  LevModel* m = full->model;
  ctx.components->model = full;

  // The ROC statement, read against the model.
  std::vector<host::EffectName> names;
  for (const std::string& n : c.statement) {
    host::EffectName e{};
    std::memset(e.name, ' ', sizeof e.name);
    std::memcpy(e.name, n.data(), n.size());
    e.nameLen = static_cast<std::int32_t>(n.size());
    names.push_back(e);
  }
  host::Statement hs{};
  hs.effectCount = static_cast<std::int32_t>(names.size());
  hs.effects = names.data();
  RocStatement st{};
  st.statement = &hs;
  st.label = "Sub";
  st.labelLen = 3;
  ctx.rocStmtHead = ctx.rocStmtTail = &st;
  ctx.rocStmtCount = 1;
  ASSERT_EQ(zrskreadroc(&ctx, m), 0);
  ASSERT_NE(st.subModel, nullptr);
  ASSERT_NE(st.subModel, m);
  EXPECT_EQ(st.effectCount, static_cast<std::int32_t>(c.statement.size()));

  // What the host hands over: the mask of the kept effects' columns (and the intercept's),
  // estimates and a packed covariance with distinct entries over the selected columns.
  const auto p = static_cast<std::size_t>(m->nParm);
  std::string mask(p, '0');
  for (int e = 0; e < m->nEffect; ++e) {
    const lev::LevEffect& ef = m->effects[e];
    bool kept = std::string(ef.name, static_cast<std::size_t>(ef.nameLen)) == "Intercept";
    for (int pos = 0; pos < st.subModel->nEffect; ++pos) kept = kept || st.effects[pos] == e;
    for (int k = 0; k < ef.nCols; ++k) {
      if (kept) mask[static_cast<std::size_t>(ef.firstCol + k)] = '1';
    }
  }
  std::vector<double> beta, packed;
  std::vector<std::size_t> selected;
  for (std::size_t j = 0; j < p; ++j) {
    if (mask[j] != '1') continue;
    selected.push_back(j);
    beta.push_back(0.37 * static_cast<double>(beta.size() + 1) * (beta.size() % 2 == 0 ? 1 : -1) / 3.0);
  }
  const std::size_t n = selected.size();
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k <= r; ++k) packed.push_back(r == k ? 2.0 + static_cast<double>(r) : 0.01 * static_cast<double>(r * 7 + k + 1));
  }
  st.parmMask = mask.c_str();
  st.maskLength = static_cast<std::int32_t>(p);
  st.estimates = beta.data();
  st.covariance = packed.data();

  SourceNode node{};
  ASSERT_EQ(BuildSubModelSource(&ctx, &st, &node), 0);
  ASSERT_EQ(node.unusable, 0);
  ASSERT_NE(node.model, full);
  const LevModel* sub = node.model->model;
  ASSERT_EQ(static_cast<std::size_t>(sub->nParm), n);

  // Both layouts, and the one the run installed.
  const std::size_t q = n;
  std::vector<double> estA(q, 0), covA(q * (q + 1) / 2, 0), estB(q, 0), covB(q * (q + 1) / 2, 0);
  ASSERT_TRUE(LayOutSubModelEstimates(&st, m, sub, true, estA.data(), covA.data()));
  ASSERT_TRUE(LayOutSubModelEstimates(&st, m, sub, false, estB.data(), covB.data()));
  EXPECT_EQ(estA, estB);
  EXPECT_EQ(covA, covB);
  EXPECT_EQ(std::vector<double>(node.estObject->data, node.estObject->data + q), estA);
  EXPECT_EQ(std::vector<double>(node.covObject->data, node.covObject->data + q * (q + 1) / 2), covA);

  // Scores over every observation.
  ASSERT_EQ(lev::zlevseci(full, full->io->pool, 0), lev::kSeciReady);
  ASSERT_EQ(lev::zlevseci(node.model, node.model->io->pool, 0), lev::kSeciReady);
  const auto& ops = host::Ops();
  host::DataSet* d = ds.get();
  const Values values = [&](const char* name) { return ops.numValue(d, Var(name)); };
  const auto packedAt = [](const std::vector<double>& a, std::size_t i, std::size_t j) {
    return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
  };
  constexpr std::int32_t kOut = lev::kObsExplMissing | lev::kObsUnknownLevel | lev::kObsEffectFailed;
  std::vector<double> rowFull(p), rowSub(q);
  int scored = 0;
  ops.rewindGroup(d);
  while (ops.nextObs(d) == 1) {
    const bool outFull = (lev::zlevrgd(full, nullptr, nullptr, nullptr) & kOut) != 0;
    const bool outSub = (lev::zlevrgd(node.model, nullptr, nullptr, nullptr) & kOut) != 0;
    // The sub-model keeps the model's variables: it scores exactly the observations the model
    // scores.
    ASSERT_EQ(outFull, outSub) << "observation " << ops.obsNumber(d);
    if (outFull) continue;
    ASSERT_EQ(lev::zlevrgx(full, nullptr, nullptr, rowFull.data()), 0);
    ASSERT_EQ(lev::zlevrgx(node.model, nullptr, nullptr, rowSub.data()), 0);
    double etaSub = 0, etaMasked = 0, varSub = 0, varMasked = 0;
    for (std::size_t j = 0; j < q; ++j) {
      etaSub += estA[j] * rowSub[j];
      etaMasked += beta[j] * rowFull[selected[j]];
      for (std::size_t k = 0; k < q; ++k) {
        varSub += rowSub[j] * packedAt(covA, j, k) * rowSub[k];
        varMasked += rowFull[selected[j]] * packedAt(packed, j, k) * rowFull[selected[k]];
      }
    }
    EXPECT_NEAR(etaSub, etaMasked, 1e-12) << "observation " << ops.obsNumber(d);
    EXPECT_NEAR(varSub, varMasked, 1e-12) << "observation " << ops.obsNumber(d);
    if (c.oracle) {
      EXPECT_NEAR(etaSub, c.oracle(values, beta), 1e-12) << "observation " << ops.obsNumber(d);
    }
    ++scored;
  }
  EXPECT_GT(scored, 200);
}

// Level index of ph_ecog (levels 0 1 2 3) and sex (1 2); reference coding drops the last.
double Ind(bool on) { return on ? 1.0 : 0.0; }

const Case kCases[] = {
    {"Continuous", {}, true, false, {{"age"}, {"sex"}, {"wt_loss"}}, {"WT_LOSS", "age"},
     [](const Values& v, const std::vector<double>& b) { return b[0] * v("age") + b[1] * v("wt_loss"); }},
    {"ClassReference", {{"ph_ecog", lev::kParamReference}}, true, false, {{"age"}, {"ph_ecog"}, {"sex"}}, {"ph_ecog", "Sex"},
     [](const Values& v, const std::vector<double>& b) {
       const double ph = v("ph_ecog");
       return (ph < 3 ? b[static_cast<std::size_t>(ph)] : 0.0) + b[3] * v("sex");
     }},
    {"ClassGlm", {{"ph_ecog", lev::kParamReference}}, false, false, {{"age"}, {"ph_ecog"}, {"wt_loss"}}, {"ph_ecog", "age"},
     [](const Values& v, const std::vector<double>& b) {
       return b[0] * v("age") + b[1 + static_cast<std::size_t>(v("ph_ecog"))];
     }},
    {"CrossedReference", {{"sex", lev::kParamReference}, {"ph_ecog", lev::kParamReference}}, true, false,
     {{"age"}, {"sex"}, {"ph_ecog"}, {"sex", "ph_ecog"}}, {"sex*ph_ecog", "SEX"},
     [](const Values& v, const std::vector<double>& b) {
       const double ph = v("ph_ecog");
       const bool male = v("sex") == 1;
       return b[0] * Ind(male) + (male && ph < 3 ? b[1 + static_cast<std::size_t>(ph)] : 0.0);
     }},
    {"CrossedGlm", {{"sex", lev::kParamReference}, {"ph_ecog", lev::kParamReference}}, false, false,
     {{"age"}, {"sex"}, {"ph_ecog"}, {"sex", "ph_ecog"}}, {"sex*ph_ecog", "age"}, nullptr},
    {"CrossedWithContinuous", {{"ph_ecog", lev::kParamEffect}}, true, false,
     {{"age"}, {"ph_ecog"}, {"age", "ph_ecog"}, {"wt_loss"}}, {"age*ph_ecog", "wt_loss"}, nullptr},
    {"Spline", {}, true, false, {{"s"}, {"sex"}, {"wt_loss"}}, {"wt_loss", "S"}, nullptr},
    {"SplineWithClass", {{"ph_ecog", lev::kParamReference}}, false, false, {{"ph_ecog"}, {"s"}, {"sex"}}, {"s", "ph_ecog"}, nullptr},
    {"InterceptKept", {}, true, true, {{"age"}, {"sex"}}, {"sex"},
     [](const Values& v, const std::vector<double>& b) { return b[0] + b[1] * v("sex"); }},
};

INSTANTIATE_TEST_SUITE_P(Lung, SubModelLayouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kav
