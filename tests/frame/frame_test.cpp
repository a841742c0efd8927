// The procedure frame: module descriptors, the operations vector, the request list, reading
// ROC statements, the parameter-object protocol, the run driver's early exits and terminate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/analysis_data.h"
#include "frame/module.h"
#include "runtime/core/host_runtime.h"

namespace kav {
namespace {

// A tiny input data set for the variable descriptions: variable 1 numeric "age",
// variable 2 character "celltype".
int TestVarInfo(host::DataSet*, int number, host::VarDesc* out) {
  *out = host::VarDesc{};
  // Variable 1 is numeric (type 1) and every other number is character (type 2). This is how
  // CharacterPredictorEndsTheStep reaches the character-variable error with variable 2.
  out->number = number;
  if (number == 1) {
    out->name = "age";
    out->nameLen = 3;
    out->type = 1;
  } else {
    out->name = "celltype";
    out->nameLen = 8;
    out->type = 2;
  }
  return 0;
}
std::string TestName(host::DataSet*) { return "WORK.TEST"; }

// Each test gets a context set up by mcn_main and kavrskbr on a zero-initialised ProcContext whose
// rocInfo is the fixture's info. The address of fakeData is then installed as a non-null input
// data set.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stubs are put into rt's ops before rt is made current and before set-up runs, so host
    // calls made during set-up already go to them.
    rt.ops().varInfo = TestVarInfo;
    rt.ops().dataSetName = TestName;
    rt.MakeCurrent();
    mcn_main(&rt.controlBlock(), nullptr);
    ctx.rocInfo = &info;
    ASSERT_EQ(kavrskbr(&ctx), 0);
    // components is null in the value-initialised ctx and is dereferenced here, so it is set by
    // kavrskbr.
    ctx.components->inputData = reinterpret_cast<host::DataSet*>(&fakeData);
  }
  void TearDown() override {
    // Skips contexts a test already terminated: rskTerminate zeroes the whole context, ops
    // included. Uninstalling the host afterwards keeps one test's runtime out of the next.
    if (ctx.ops != nullptr) rskTerminate(&ctx);
    host::Install(nullptr);
  }
  // Message numbers of every log entry so far, in logging order.
  std::vector<int> Numbers() {
    std::vector<int> v;
    for (const auto& e : rt.log().Entries()) v.push_back(e.number);
    return v;
  }
  // Walks the request list through next and returns each kind in order; a null list gives an empty
  // vector.
  static std::vector<std::uint32_t> Kinds(const AnalysisRequest* r) {
    std::vector<std::uint32_t> k;
    for (; r != nullptr; r = r->next) k.push_back(r->kind);
    return k;
  }

  runtime::HostRuntime rt;
  RocInfo info{};
  ProcContext ctx{};
  int fakeData = 0;
};

// No fixture here, so the test builds its own runtime. It checks the image block returned by
// mcn_main and its entry list, which holds one descriptor followed by a null.
TEST(ModuleDescriptors, ImageInformationAndEntry) {
  runtime::HostRuntime rt;
  const ImageInfo* vi = mcn_main(&rt.controlBlock(), nullptr);
  EXPECT_STREQ(vi->key, "KAV_Image_Information=");
  EXPECT_EQ(vi->tag, 0xB0BDEBEDu);
  EXPECT_EQ(vi->zero, 0u);
  EXPECT_EQ(vi->count, 8u);
  EXPECT_STREQ(vi->level, "001");
  const auto* const* list = static_cast<const EntryDescriptor* const*>(vi->entryList);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);
  const EntryDescriptor& d = *list[0];
  EXPECT_EQ(d.ffff, 0xFFFF);
  EXPECT_EQ(d.ffffffff, 0xFFFFFFFFu);
  EXPECT_EQ(d.a, 1024u);
  EXPECT_EQ(d.b, 1024u);
  EXPECT_STREQ(d.name, "kavrskbr");
  EXPECT_EQ(d.entry, &kavrskbr);
  EXPECT_EQ(d.v2, 9683u);
  EXPECT_EQ(d.v3, 574733636u);
  EXPECT_EQ(d.v4, 15u);
  // mcn_main leaves a host installed, and without a TearDown the test must remove it itself.
  EXPECT_EQ(host::Installed(), true);
  host::Install(nullptr);
}

// kavrskbr fills the operations vector, and the nine slots are compared by address in their fixed
// order.
TEST_F(FrameTest, OperationsVectorSlots) {
  const AnyOp* s = ctx.ops->slot;
  EXPECT_EQ(s[0], reinterpret_cast<AnyOp>(&rskTerminate));
  EXPECT_EQ(s[1], reinterpret_cast<AnyOp>(&rskDoParmBlock));
  EXPECT_EQ(s[2], reinterpret_cast<AnyOp>(&zrskreg));
  EXPECT_EQ(s[3], reinterpret_cast<AnyOp>(&rskFreeObject));
  EXPECT_EQ(s[4], reinterpret_cast<AnyOp>(&rskReset));
  EXPECT_EQ(s[5], reinterpret_cast<AnyOp>(&zrskreadsources));
  EXPECT_EQ(s[6], reinterpret_cast<AnyOp>(&zrskreadroc));
  EXPECT_EQ(s[7], reinterpret_cast<AnyOp>(&zrskstm));
  EXPECT_EQ(s[8], reinterpret_cast<AnyOp>(&rskResetPsm));
  // No ROC/AUC option: no method label.
  EXPECT_EQ(ctx.methodLabel, nullptr);
}

TEST(MethodLabel, FilledForRocRequests) {
  runtime::HostRuntime rt;
  rt.MakeCurrent();
  mcn_main(&rt.controlBlock(), nullptr);
  struct Case {
    std::uint32_t method;
    const char* name;
  };
  for (Case c : {Case{1, "Recursive"}, Case{2, "IPCW"}, Case{3, "KM"}, Case{4, "NNE"},
                 Case{5, "HZ"}, Case{7, ""}}) {
    // Each case uses a fresh context with iaucTable set, so a ROC request exists and kavrskbr
    // fills the label. Method 7 gets an empty name and no text, while methods 1 to 5 have text.
    RocInfo ri{};
    ri.method = c.method;
    ri.iaucTable = 1;
    ProcContext ctx{};
    ctx.rocInfo = &ri;
    ASSERT_EQ(kavrskbr(&ctx), 0);
    ASSERT_NE(ctx.methodLabel, nullptr);
    EXPECT_STREQ(ctx.methodLabel->name, c.name);
    EXPECT_EQ(ctx.methodLabel->nameLen, static_cast<std::int32_t>(std::strlen(c.name)));
    EXPECT_EQ(ctx.methodLabel->textLen > 0, c.method <= 5);
    // Each context is terminated inside the loop because these contexts are not the fixture's.
    rskTerminate(&ctx);
  }
  host::Install(nullptr);
}

TEST_F(FrameTest, RequestOrderWithDroppedRequests) {
  // All three plot bits and all three tables with one source. The list holds no kind 6 request
  // even though curveOut is set, messages 204 and 208 are logged, and the return code rises to 4.
  info.method = 2;
  info.rocFlags = 0x7;
  info.aucTable = info.aucDiffTable = info.iaucTable = 1;
  info.curveOut = &fakeData;
  info.aucOut = &fakeData;
  info.timeLimit = -1;
  ctx.rocVarCount = 1;
  AnalysisRequest* r = TranslateROCINFO(&ctx);
  EXPECT_EQ(Kinds(r), (std::vector<std::uint32_t>{3, 5, 3, 5, 4, 8}));
  EXPECT_EQ(Numbers(), (std::vector<int>{204, 208}));
  EXPECT_EQ(ctx.maxReturnCode, 4);
  for (const AnalysisRequest* q = r; q != nullptr; q = q->next) {
    // A negative timeLimit becomes kNoTimeLimit on every request.
    EXPECT_EQ(q->timeLimit, kNoTimeLimit);
    EXPECT_EQ(q->isAuc, 1);
  }
  // By position: the first request is a graph, the second a difference, the third a table, the
  // fifth carries the AUC output data and the sixth is the iAUC request.
  EXPECT_EQ(r->asGraph, 1);
  EXPECT_EQ(r->next->isDiff, 1);
  EXPECT_EQ(r->next->next->asGraph, 0);
  EXPECT_EQ(r->next->next->next->next->outData, &fakeData);
  EXPECT_EQ(r->next->next->next->next->next->isIauc, 1);
}

TEST_F(FrameTest, RequestDefaultsAndNeeds) {
  struct Case {
    const char* what;
    std::int32_t samples;
    double span;
    std::int32_t times;
    std::int32_t sources;
    std::uint32_t flags;
    std::vector<std::uint32_t> kinds;
    std::vector<int> messages;
  };
  double t[2] = {100, 200};
  // One row per flag setting: 0x1 with times adds kind 6, 0x2 adds kind 3 and 0x4 adds kind 5.
  // Kind 5 is only produced when there are sources; without them message 207 is logged instead.
  const std::vector<Case> cases = {
      {"samples 0 -> 50", 0, 0.2, 0, 1, 0x2, {1, 3}, {}},
      {"samples -5 -> 50", -5, 0.2, 0, 1, 0x2, {1, 3}, {}},
      {"curves with times", 10, 0.2, 2, 1, 0x1, {1, 6}, {}},
      {"AUC plot with times: every event time", 10, 0.2, 2, 1, 0x2, {1, 3}, {}},
      {"diff plot with times: every event time", 10, 0.2, 2, 1, 0x4, {1, 5}, {}},
      {"diff plot without sources", 10, 0.2, 0, 0, 0x4, {1}, {207}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rt.log().Entries();
    RocInfo ri{};
    ri.concType = 1;
    ri.method = 2;
    ri.rocFlags = c.flags;
    ri.rocSamples = c.samples;
    ri.concSamples = c.samples;
    ri.span = c.span;
    // c.times values from t are passed as the times, and a count of 0 means no times.
    RocTimes times{nullptr, c.times, t};
    ri.times = &times;
    ctx.rocInfo = &ri;
    ctx.rocVarCount = c.sources;
    // Counting from before keeps only the messages logged for this case, since the log keeps
    // growing across cases.
    const std::size_t before = rt.log().Entries().size();
    AnalysisRequest* r = TranslateROCINFO(&ctx);
    EXPECT_EQ(Kinds(r), c.kinds);
    std::vector<int> got;
    for (std::size_t i = before; i < rt.log().Entries().size(); ++i) {
      got.push_back(rt.log().Entries()[i].number);
    }
    EXPECT_EQ(got, c.messages);
    // rocSamples and concSamples both take c.samples, so a value of zero or below must become 50
    // on both the kind 1 and kind 3 requests.
    if (c.samples <= 0) {
      EXPECT_EQ(r->samples, 50);
      EXPECT_EQ(r->next->samples, 50);
    }
  }
  // ri ends with each loop pass, so ctx points back at the fixture's info before TearDown.
  ctx.rocInfo = &info;
}

// With AT= times, the AUC and AUC difference plots still show every event time (requests
// without times), while the AUC table and OUTAUC= take the AT= times.
TEST_F(FrameTest, AtTimesWithAucPlotsAndOutauc) {
  // The two graph requests have no times, the AUC table takes both times, and the fourth request
  // gets the output data and the same time array pointer. Nothing is logged.
  double t[2] = {180, 365};
  RocTimes times{nullptr, 2, t};
  info.method = 2;
  info.rocFlags = 0x6;
  info.aucTable = 1;
  info.aucOut = &fakeData;
  info.times = &times;
  info.timeLimit = -1;
  ctx.rocVarCount = 2;
  const std::size_t before = rt.log().Entries().size();
  AnalysisRequest* r = TranslateROCINFO(&ctx);
  EXPECT_EQ(Kinds(r), (std::vector<std::uint32_t>{3, 5, 3, 4}));
  EXPECT_EQ(rt.log().Entries().size(), before);
  EXPECT_EQ(r->asGraph, 1);
  EXPECT_EQ(r->timeCount, 0);
  EXPECT_EQ(r->next->asGraph, 1);
  EXPECT_EQ(r->next->timeCount, 0);
  EXPECT_EQ(r->next->next->timeCount, 2);
  const AnalysisRequest* out = r->next->next->next;
  EXPECT_EQ(out->outData, &fakeData);
  EXPECT_EQ(out->timeCount, 2);
  EXPECT_EQ(out->timeValues, t);
  // times is local, so info must not keep pointing at it.
  info.times = nullptr;
}

// A span of 0 is replaced by 0.05 and written back into info, and a positive time limit passes
// through to the request. A negative span yields no requests and is left unchanged.
TEST_F(FrameTest, SpanAndConcordanceOnly) {
  info.concType = 1;
  info.span = 0;
  info.timeLimit = 365;
  AnalysisRequest* r = TranslateROCINFO(&ctx);
  EXPECT_EQ(Kinds(r), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r->timeLimit, 365);
  EXPECT_EQ(info.span, 0.05);
  RocInfo neg{};
  neg.span = -1;
  ctx.rocInfo = &neg;
  EXPECT_EQ(TranslateROCINFO(&ctx), nullptr);
  EXPECT_EQ(neg.span, -1);
  ctx.rocInfo = &info;
}

TEST_F(FrameTest, StandardErrorsDroppedForOtherTiesMethods) {
  // With hazOption 3 both standard-error options are cleared in info and messages 202 and 203 are
  // logged. The return code stays 0.
  ctx.components->hazOption = 3;
  info.concType = 2;
  info.concStdErr = 1;
  info.method = 2;
  info.rocStdErr = 1;
  info.aucTable = 1;
  TranslateROCINFO(&ctx);
  EXPECT_EQ(Numbers(), (std::vector<int>{202, 203}));
  EXPECT_EQ(info.concStdErr, 0);
  EXPECT_EQ(info.rocStdErr, 0);
  EXPECT_EQ(ctx.maxReturnCode, 0);  // notes, not warnings
}

// Statement records as the host parser hands them over.
struct Stmts {
  std::vector<host::Statement> s;
  host::Statement* Link() {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) s[i].next = &s[i + 1];
    return &s[0];
  }
};
// Zero-initialised record with the name and its strlen length; all other fields start empty.
host::Statement Named(const char* name) {
  host::Statement s{};
  s.name = name;
  s.nameLen = static_cast<std::int32_t>(std::strlen(name));
  return s;
}
// optionBits 0x40 marks the variable form. Without a label the length is 0.
host::Statement RocVar(int var, const char* label = nullptr) {
  host::Statement s = Named("ROC");
  s.optionBits = 0x40;
  s.varNumber = var;
  s.label = label;
  s.labelLen = label != nullptr ? static_cast<std::int32_t>(std::strlen(label)) : 0;
  return s;
}
// optionBits 0x20 marks the effects form. Every record shares the same static two-entry name
// array, so count must stay at 2 or below.
host::Statement RocEffects(int count) {
  static host::EffectName names[2] = {};
  host::Statement s = Named("ROC");
  s.optionBits = 0x20;
  s.effectCount = count;
  s.effects = names;
  return s;
}

TEST_F(FrameTest, ReadSourcesLabelsAndLists) {
  // Two variable records and one effects record with a count of 1 are counted, and the effects
  // record with a count of 0 is not. Unlabelled sources get ROC1 and ROC2 in record order, while
  // "Age" is kept. Message 142 is logged once, without raising the return code.
  Stmts st{{Named("MODEL"), RocVar(1), RocEffects(1), RocVar(1, "Age"), RocEffects(0),
            Named("BY")}};
  ASSERT_EQ(zrskreadsources(&ctx, st.Link()), 0);
  EXPECT_EQ(ctx.rocVarCount, 2);
  EXPECT_EQ(ctx.rocStmtCount, 1);
  EXPECT_EQ(std::string(ctx.rocVarHead->label, static_cast<std::size_t>(ctx.rocVarHead->labelLen)),
            "ROC1");
  EXPECT_EQ(std::string(ctx.rocStmtHead->label, 4), "ROC2");
  EXPECT_EQ(std::string(ctx.rocVarHead->next->label, 3), "Age");
  EXPECT_EQ(Numbers(), (std::vector<int>{142}));
  EXPECT_EQ(ctx.maxReturnCode, 0);
}

TEST_F(FrameTest, StatementNamesMatchInAnyCase) {
  // Records carry the names as written; "model" and "Roc" are still the MODEL and ROC statements.
  Stmts st{{Named("model"), RocEffects(1), Named("Roc")}};
  st.s[2].optionBits = 0x40;
  st.s[2].varNumber = 1;
  ASSERT_EQ(zrskreadsources(&ctx, st.Link()), 0);
  EXPECT_EQ(ctx.rocStmtCount, 1);
  EXPECT_EQ(ctx.rocVarCount, 1);
  EXPECT_TRUE(Numbers().empty());
}

// An effects record before MODEL adds no statement, logs 214 and raises the return code to 4.
TEST_F(FrameTest, EffectsBeforeModelAreIgnored) {
  Stmts st{{RocEffects(1), Named("MODEL")}};
  ASSERT_EQ(zrskreadsources(&ctx, st.Link()), 0);
  EXPECT_EQ(ctx.rocStmtCount, 0);
  EXPECT_EQ(Numbers(), (std::vector<int>{214}));
  EXPECT_EQ(ctx.maxReturnCode, 4);
}

TEST_F(FrameTest, CharacterPredictorEndsTheStep) {
  Stmts st{{Named("MODEL"), RocVar(2)}};
  // The step ends by throwing HostExit with code 2000. The last log entry names the character
  // variable.
  try {
    (void)zrskreadsources(&ctx, st.Link());  // ends the step: throws, returns nothing
    FAIL() << "expected the step to end";
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 2000);
  }
  ASSERT_FALSE(rt.log().Entries().empty());
  EXPECT_NE(rt.log().Entries().back().text.find("celltype"), std::string::npos);
}

TEST_F(FrameTest, ReadSourcesNeedsStatementsAndData) {
  // Both a null statement list and a missing input data set return 5.
  EXPECT_EQ(zrskreadsources(&ctx, nullptr), 5);
  ctx.components->inputData = nullptr;
  Stmts st{{Named("MODEL")}};
  EXPECT_EQ(zrskreadsources(&ctx, st.Link()), 5);
}

TEST_F(FrameTest, ObjectInstallationModes) {
  double data[3] = {1, 2, 3};
  ParmBlock b{};
  b.kind = 2;
  b.count = 3;
  b.data = data;
  // Lend: the object points at the caller's memory and never releases it.
  MakeYourOwn(&ctx, nullptr, &b, 0, 2);
  ParmObject* o = ctx.components->estObject;
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->data, data);
  EXPECT_EQ(o->owned, 0);
  EXPECT_EQ(o->count, 3u);
  // Copy: procedure-owned memory with the same values.
  b.copy = 1;
  MakeYourOwn(&ctx, o, &b, 0, 2);
  EXPECT_NE(o->data, data);
  EXPECT_EQ(o->owned, 1);
  EXPECT_EQ(o->data[2], 3);
  // Installing again releases the owned copy first.
  const std::int64_t held = host::Ops().poolTotalBytes();
  MakeYourOwn(&ctx, o, &b, 0, 2);
  EXPECT_EQ(host::Ops().poolTotalBytes(), held);
  // Alternative data wins with its own count.
  double alt[1] = {9};
  b.altData = alt;
  b.altCount = 1;
  b.copy = 0;
  MakeYourOwn(&ctx, o, &b, 0, 2);
  EXPECT_EQ(o->data, alt);
  EXPECT_EQ(o->count, 1u);
  rskFreeObject(&ctx, 2);
  EXPECT_EQ(o->data, nullptr);
  EXPECT_EQ(o->count, 0u);
}

TEST_F(FrameTest, CopyTheObjectCountsPackedCovariance) {
  double cov[6] = {1, 2, 3, 4, 5, 6};
  ParmObject o{};
  // For 3 parameters the packed covariance holds 3 * 4 / 2 = 6 values. A size argument of 0, or
  // two size arguments that differ (4 against 3), return 13.
  ASSERT_EQ(CopyTheObject(&ctx, 3, cov, 3, &o), 0);
  EXPECT_EQ(o.count, 6u);
  EXPECT_EQ(o.owned, 1);
  EXPECT_EQ(o.data[5], 6);
  EXPECT_EQ(CopyTheObject(&ctx, 3, cov, 0, &o), 13);
  EXPECT_EQ(CopyTheObject(&ctx, 4, cov, 3, &o), 13);
  // Without a model there are no parameters to register.
  EXPECT_EQ(zrskreg(&ctx, 2, cov, 'L'), 13);
}

TEST_F(FrameTest, RunWithoutRequestsOrInputData) {
  // No option block request: status 0 before any set-up.
  EXPECT_EQ(zrskstm(&ctx, 0), 0);
  EXPECT_EQ(ctx.analysisData, nullptr);
  ctx.components->inputData = nullptr;
  EXPECT_EQ(zrskstm(&ctx, 0), 9);
  EXPECT_EQ(Numbers(), (std::vector<int>{201}));
}

TEST_F(FrameTest, RunSkipsUnknownKindsAndKeepsRequests) {
  info.concType = 1;
  // concType 1 gives one kind 1 request, and changing it to kind 9 makes the run skip it. Both
  // runs succeed, the same list is kept, and the analysis data gets the single "Linear Predictor"
  // label with no messages.
  ctx.components->noCurrentModel = 1;
  ctx.rocVarCount = 1;
  ctx.requests = TranslateROCINFO(&ctx);
  AnalysisRequest* first = ctx.requests;
  ASSERT_NE(first, nullptr);
  first->kind = 9;  // ignored without error
  ASSERT_EQ(zrskstm(&ctx, 1), 0);
  ASSERT_EQ(zrskstm(&ctx, 1), 0);
  EXPECT_EQ(ctx.requests, first);  // built once per step
  ASSERT_NE(ctx.analysisData, nullptr);
  EXPECT_EQ(ctx.analysisData->labelCount, 1);
  EXPECT_EQ(std::string(ctx.analysisData->labels[0].name, 16), "Linear Predictor");
  EXPECT_NE(ctx.analysisData->treeExt, nullptr);
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(FrameTest, ResetWithoutStoreOnlyClearsMismatch) {
  // With nothing stored, reset only clears byMismatch and returns 0.
  ctx.byMismatch = 1;
  EXPECT_EQ(rskReset(&ctx), 0);
  EXPECT_EQ(ctx.byMismatch, 0);
}

TEST_F(FrameTest, TerminateZeroesTheContext) {
  info.concType = 1;
  ctx.components->noCurrentModel = 1;
  ctx.requests = TranslateROCINFO(&ctx);
  ctx.requests->kind = 9;
  ASSERT_EQ(zrskstm(&ctx, 1), 0);
  // After terminate every byte of the context is zero and no pool remains live. This is also why
  // TearDown then skips rskTerminate.
  ASSERT_EQ(rskTerminate(&ctx), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
  for (std::size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(rt.pools().LivePools(), 0);
}

}  // namespace
}  // namespace kav
