// Model stores end to end in one process: a store written by the writer is read back and
// scored; corrupt stores (a table of damaged members, files that are not stores) give an error
// naming the store and member and never crash, and the next step still runs; a bounded,
// seeded mutation fuzz over the members of valid stores must never crash either.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>

#include "procs/coef_store.h"
#include "procs/survroc.h"
#include "runtime/library.h"
#include "runtime/report_run.h"
#include "runtime/session.h"

namespace kav::procs {
namespace {

namespace fs = std::filesystem;

// The lung Cox model of the reference fits (Breslow), and a per-sex BY version of it.
CoefficientModel LungCox() {
  CoefficientModel m;
  m.data = "kavhelp.lung";
  m.createdBy = "PROC HAZFIT";
  m.classes = {"ph_ecog"};
  m.effects = {"age", "sex", "ph_ecog", "wt_loss"};
  m.responses = {"time", "status"};
  m.terms.push_back({{"age", {0.0130766979540185, 0.0096734742708225}},
                     {"sex", {-0.581834697214212, 0.17594753609689}},
                     {"ph.ecog_c0", {-2.16217482371222, 1.03819185763566}},
                     {"ph.ecog_c1", {-1.70309626988286, 1.0266614509725}},
                     {"ph.ecog_c2", {-1.15974695800166, 1.02716059576345}},
                     {"wt.loss", {-0.0090591149358202, 0.0067023058568316}}});
  return m;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : session_(std::string(KAV_DATA_DIR) + "/kavhelp") {
    RegisterProcedures(session_);
    session_.libraries().Assign("ST", dir_.Path());
  }
  std::string Path(const std::string& member) { return dir_.Path() + "/" + member + ".kst"; }
  void Write(const CoefficientModel& m, const std::string& member) {
    std::string error;
    ASSERT_TRUE(WriteCoefficientStore(session_, m, "st." + member, &error)) << error;
  }
  // Runs a script; returns the exit status.
  int Run(const std::string& script) {
    first_ = session_.log().Entries().size();
    return session_.Run(script);
  }
  // Messages logged by the last Run.
  std::vector<runtime::LogEntry> Logged() {
    const auto& all = session_.log().Entries();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_), all.end()};
  }
  bool LoggedText(const std::string& needle) {
    for (const auto& e : Logged())
      if (e.text.find(needle) != std::string::npos) return true;
    return false;
  }
  // Replaces the bytes of a record member in a store file: the first written of that name.
  void SetRecord(const std::string& file, const std::string& name, const std::vector<char>& bytes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE member SET data = ?1 WHERE id = (SELECT MIN(id) FROM member WHERE name = ?2)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    EXPECT_GT(sqlite3_changes(db), 0) << name;
    sqlite3_close(db);
  }
  std::vector<char> GetRecord(const std::string& file, const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM member WHERE name = ?1 ORDER BY id LIMIT 1", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    std::vector<char> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      out.assign(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  runtime::TempDirectory dir_{"kav-store-"};
  runtime::Session session_;
  std::size_t first_ = 0;
};

const char* kScoreScript =
    "proc survroc data=kavhelp.lung concordance=harrell;\n"
    "  model time*status(1);\n  roc 'Cox' source=st.m / storeinfo;\nrun;\n"
    "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'Age' pred=age;\nrun;\n";

TEST_F(StoreTest, WrittenStoreScoresAndPrintsItsInformation) {
  Write(LungCox(), "m");
  EXPECT_EQ(Run(kScoreScript), runtime::kExitOk);
  EXPECT_TRUE(LoggedText("The predictor Cox is missing or cannot be computed for 15 of the observations"));
}

TEST_F(StoreTest, NotAStoreEndsOnlyItsStep) {
  std::ofstream(Path("m")) << "time,status\n1,2\n";
  EXPECT_EQ(Run(kScoreScript), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("ST.M is not a model store")) << Logged().front().text;
  EXPECT_TRUE(LoggedText(Path("m")));
  // The second step ran: its data set note is there.
  int notes = 0;
  for (const auto& e : Logged()) notes += e.catalog == 2 && e.number == 12;
  EXPECT_EQ(notes, 2);
  std::ofstream(Path("m"), std::ios::trunc).close();  // an empty file
  EXPECT_EQ(Run(kScoreScript), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("is not an item store"));
}

TEST_F(StoreTest, MissingStoreRejectsTheSource) {
  EXPECT_NE(Run(kScoreScript), runtime::kExitUsage);
  EXPECT_TRUE(LoggedText("ST.M was not found"));
}

// A table of damaged members: each gives a message naming the store and the member, the source
// is not used, and nothing crashes.
TEST_F(StoreTest, CorruptMembersAreNamed) {
  const auto i32 = [](std::initializer_list<std::int32_t> v) {
    std::vector<char> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  struct Case {
    const char* what;
    std::string member;
    std::function<std::vector<char>(std::vector<char>)> damage;
    const char* expect;  // text of the message
  };
  const std::vector<Case> cases = {
      {"truncated model description", "ZLEVMOD", [](std::vector<char> b) { b.resize(20); return b; }, "ZLEVMOD"},
      {"huge effect count", "ZLEVMOD",
       [](std::vector<char> b) { const std::int32_t n = 0x7fffffff; std::memcpy(b.data() + 4, &n, 4); return b; }, "number of effects"},
      {"VarInfo of 111 bytes", "VarInfo", [](std::vector<char> b) { const std::int32_t n = 111; std::memcpy(b.data(), &n, 4); return b; }, "not 112"},
      {"parameters of element size 4", "Parameters", [](std::vector<char> b) { const std::int64_t n = 4; std::memcpy(b.data(), &n, 8); return b; }, "element size"},
      {"negative parameter count", "Parameters", [](std::vector<char> b) { const std::int64_t n = -3; std::memcpy(b.data() + 8, &n, 8); return b; }, "elements stored"},
      {"huge covariance count", "Covariance", [](std::vector<char> b) { const std::int64_t n = std::int64_t{1} << 60; std::memcpy(b.data() + 8, &n, 8); return b; }, "elements stored"},
      {"truncated covariance", "Covariance", [](std::vector<char> b) { b.resize(b.size() - 3); return b; }, "Covariance"},
      {"variable index out of range", "varLists", [i32](std::vector<char>) { return i32({1, 5, 0}); }, "continuous variable index 5"},
      {"effect position out of range", "Sizes", [](std::vector<char> b) { const std::int32_t n = 99; std::memcpy(b.data(), &n, 4); return b; }, "effect position"},
      {"first column past the parameters", "Sizes", [](std::vector<char> b) { const std::int32_t n = 1000; std::memcpy(b.data() + 4, &n, 4); return b; }, "beyond the"},
      {"level count not matching", "Levels", [](std::vector<char> b) { const std::int32_t n = 9; std::memcpy(b.data(), &n, 4); return b; }, "level count"},
      {"level order not a permutation", "Index", [i32](std::vector<char>) { return i32({0, 0, 1, 2}); }, "permutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(LungCox(), "m");
    std::vector<char> b = GetRecord(Path("m"), c.member);
    ASSERT_FALSE(b.empty());
    SetRecord(Path("m"), c.member, c.damage(b));
    const int rc = Run(kScoreScript);
    EXPECT_NE(rc, runtime::kExitUsage);
    EXPECT_TRUE(LoggedText("ST.M")) << c.what;
    EXPECT_TRUE(LoggedText(c.expect)) << c.what;
  }
}

// Mutations of valid stores (random bytes changed, records cut or extended) in a fixed seeded
// sequence: every run ends with a clean status, never a crash.
TEST_F(StoreTest, MutatedStoresNeverCrash) {
  std::mt19937 rng(20261213);
  Write(LungCox(), "base");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("base").c_str(), &db), SQLITE_OK);
  std::vector<std::string> records;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM member WHERE kind = 16", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    records.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GT(records.size(), 10u);
  const std::string script =
      "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'Cox' source=st.m;\nrun;\n";
  for (int iter = 0; iter < 60; ++iter) {
    fs::copy_file(Path("base"), Path("m"), fs::copy_options::overwrite_existing);
    const std::string& name = records[rng() % records.size()];
    std::vector<char> b = GetRecord(Path("m"), name);
    switch (rng() % 3) {
      case 0:
        for (int k = 0; k < 3 && !b.empty(); ++k) b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 1:
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      default:
        for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>(rng()));
    }
    SetRecord(Path("m"), name, b);
    const int rc = Run(script);
    EXPECT_TRUE(rc == runtime::kExitOk || rc == runtime::kExitStepFailed) << name;
  }
}

// The Estimate of `source` in every table named `name` that the run wrote, in order (one per BY
// group).
std::vector<double> Estimates(const runtime::ReportRun& rr, const std::string& name, const std::string& source,
                              const std::string& column = "Estimate") {
  std::vector<double> out;
  for (const auto& t : rr.Store().Tables()) {
    if (t.name != name) continue;
    const int s = t.FindColumn("Source"), e = t.FindColumn(column);
    if (s < 0 || e < 0) continue;
    for (std::size_t r = 0; r < t.data[static_cast<std::size_t>(s)].texts.size(); ++r) {
      if (t.Text(r, static_cast<std::size_t>(s)) == source) out.push_back(t.Number(r, static_cast<std::size_t>(e)));
    }
  }
  return out;
}

// A veteran model (without trt) whose coefficients differ by treatment group.
CoefficientModel VeteranModel(double scale) {
  CoefficientModel m;
  m.data = "kavhelp.veteran";
  m.createdBy = "PROC HAZFIT";
  m.classes = {"celltype"};
  m.effects = {"celltype", "karno", "age"};
  m.responses = {"time", "status"};
  m.terms.push_back({{"celltype_cadeno", {1.19 * scale, 0.3}},
                     {"celltype_clarge", {0.40, 0.28}},
                     {"celltype_csmallcell", {0.86 / scale, 0.27}},
                     {"karno", {-0.033 * scale, 0.005}},
                     {"age", {-0.0085, 0.009}}});
  return m;
}

// A store fitted BY groups scores each input BY group with that group's model: the same as a
// store of that single model used for every group.
TEST_F(StoreTest, ByGroupStoreUsesEachGroupsModel) {
  CoefficientModel by = VeteranModel(1.0);
  by.byVar = "trt";
  by.terms.push_back(VeteranModel(-2.5).terms[0]);
  Write(by, "bytrt");
  Write(VeteranModel(1.0), "g1");
  Write(VeteranModel(-2.5), "g2");
  runtime::ReportRun rr(session_);
  ASSERT_EQ(Run("proc survroc data=kavhelp.veteran concordance=harrell;\n  by trt;\n  model time*status(0);\n"
                "  roc 'BY' source=st.bytrt / storeinfo;\n  roc 'G1' source=st.g1;\n  roc 'G2' source=st.g2;\nrun;\n"),
            runtime::kExitOk);
  const auto byC = Estimates(rr, "Concordance", "BY"), g1 = Estimates(rr, "Concordance", "G1"),
             g2 = Estimates(rr, "Concordance", "G2");
  ASSERT_EQ(byC.size(), 2u);
  ASSERT_EQ(g1.size(), 2u);
  ASSERT_EQ(g2.size(), 2u);
  EXPECT_DOUBLE_EQ(byC[0], g1[0]);
  EXPECT_DOUBLE_EQ(byC[1], g2[1]);
  EXPECT_NE(g1[1], g2[1]);
  EXPECT_TRUE(LoggedText("one model for all BY groups"));
  // A store fitted on treatment 1 only: the input's treatment-2 group is not in it; the
  // source is skipped there with a warning and the other sources still run.
  {
    std::ifstream src(std::string(KAV_DATA_DIR) + "/kavhelp/veteran.csv");
    std::ofstream csv(dir_.Path() + "/vet1.csv");
    std::string line;
    std::getline(src, line);
    csv << line << "\n";
    const auto trtCol = [&] {
      int k = 0;
      std::size_t at = 0;
      for (std::size_t e; (e = line.find(',', at)) != std::string::npos; at = e + 1, ++k)
        if (line.substr(at, e - at).find("trt") != std::string::npos) return k;
      return k;
    }();
    while (std::getline(src, line)) {
      std::size_t at = 0;
      for (int k = 0; k < trtCol; ++k) at = line.find(',', at) + 1;
      if (line.substr(at, line.find(',', at) - at) == "1") csv << line << "\n";
    }
  }
  CoefficientModel one = VeteranModel(1.0);
  one.data = "st.vet1";
  one.byVar = "trt";
  Write(one, "onlyone");
  runtime::ReportRun rr2(session_);
  EXPECT_EQ(Run("proc survroc data=kavhelp.veteran concordance=harrell;\n  by trt;\n  model time*status(0);\n"
                "  roc 'ONE' source=st.onlyone;\n  roc 'G1' source=st.g1;\nrun;\n"),
            runtime::kExitOk);
  EXPECT_TRUE(LoggedText("has no model for the BY values"));
  EXPECT_EQ(Estimates(rr2, "Concordance", "ONE").size(), 1u);
  EXPECT_EQ(Estimates(rr2, "Concordance", "G1").size(), 2u);
}

// The model meets other data: a class level the fit never saw leaves that observation out (and
// 218 counts it); a model variable missing from the input rejects the source; a model variable
// of another type rejects it too. The other predictors of the step are evaluated.
TEST_F(StoreTest, OtherDataUnseenLevelMissingAndRetypedVariables) {
  Write(LungCox(), "m");
  std::ifstream src(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv");
  std::ofstream unseen(dir_.Path() + "/unseen.csv"), nowt(dir_.Path() + "/nowt.csv"), text(dir_.Path() + "/text.csv");
  std::string line;
  for (int row = 0; std::getline(src, line); ++row) {
    std::string u = line;
    if (row == 2) u = "3,455,2,68,1,7,90,90,1225,15";  // ph.ecog 7: a level the fit never saw
    unseen << u << "\n";
    nowt << line.substr(0, line.rfind(',')) << "\n";
    std::string t = line;
    if (row > 0) {
      // sex as text ("m1", "m2")
      std::size_t at = 0;
      for (int k = 0; k < 4; ++k) at = t.find(',', at) + 1;
      t.insert(at, "m");
    }
    text << t << "\n";
  }
  unseen.close();
  nowt.close();
  text.close();
  const auto step = [](const std::string& data) {
    return "proc survroc data=st." + data + " concordance=harrell;\n  model time*status(1);\n"
           "  roc 'Age' pred=age;\n  roc 'Cox' source=st.m;\nrun;\n";
  };
  runtime::ReportRun rr(session_);
  EXPECT_EQ(Run(step("unseen")), runtime::kExitOk);
  EXPECT_TRUE(LoggedText("The predictor Cox is missing or cannot be computed for 16 of the observations"));
  EXPECT_EQ(Estimates(rr, "Concordance", "Cox").size(), 1u);
  EXPECT_NE(Run(step("nowt")), runtime::kExitUsage);
  EXPECT_TRUE(LoggedText("The variable wt_loss of the model in the store ST.M is not in the input data"));
  EXPECT_EQ(Estimates(rr, "Concordance", "Age").size(), 2u);
  EXPECT_NE(Run(step("text")), runtime::kExitUsage);
  EXPECT_TRUE(LoggedText("The variable sex has another type in the input data than in the store ST.M"));
}

// RESTORE=: the stored Cox model is the current model; Uno's perturbation standard error then
// includes the coefficients' influence rows, reproducible per seed, and a FREQ variable of 2 on
// every row gives the same estimate as the rows written twice.
TEST_F(StoreTest, RestoredModelHasReproducibleStandardErrors) {
  Write(LungCox(), "m");
  {
    std::ifstream src(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv");
    std::ofstream twice(dir_.Path() + "/twice.csv"), freq(dir_.Path() + "/freq.csv");
    std::string line;
    std::getline(src, line);
    twice << line << "\n";
    freq << line << ",w\n";
    while (std::getline(src, line)) {
      twice << line << "\n" << line << "\n";
      freq << line << ",2\n";
    }
  }
  runtime::ReportRun rr(session_);
  const std::string step =
      " restore=st.m concordance=uno(se seed=77 nsamples=50 tau=730);\n  model time*status(1);\n";
  ASSERT_EQ(Run("proc survroc data=kavhelp.lung" + step + "run;\n" + "proc survroc data=kavhelp.lung" + step +
                "run;\n" + "proc survroc data=st.twice" + step + "run;\n" + "proc survroc data=st.freq" + step +
                "  freq w;\nrun;\n"),
            runtime::kExitOk);
  const auto est = Estimates(rr, "Concordance", "Model"), se = Estimates(rr, "Concordance", "Model", "StdErr");
  ASSERT_EQ(est.size(), 4u);
  ASSERT_EQ(se.size(), 4u);
  EXPECT_EQ(se[0], se[1]);
  EXPECT_GT(se[0], 0);
  EXPECT_NEAR(est[2], est[3], 1e-12);
  EXPECT_NEAR(est[0], est[2], 1e-12);
}

}  // namespace
}  // namespace kav::procs
