// Model stores end to end in one process: a store written by the writer is read back and
// scored; corrupt stores (a table of damaged members, files that are not stores) give an error
// naming the store and member and never crash, and the next step still runs; a bounded,
// seeded mutation fuzz over the members of valid stores must never crash either.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <sys/stat.h>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "procs/coef_store.h"
#include "procs/model_effects.h"
#include "procs/survroc.h"
#include "runtime/data/by_groups.h"
#include "runtime/data/data_services.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/data/item_store.h"
#include "runtime/data/library.h"
#include "runtime/language/parser.h"
#include "runtime/report_run.h"
#include "runtime/session.h"
#include "store/model_writer.h"
#include "store/store_reader.h"

namespace kav::procs {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<double>>;  // design rows; empty for a left-out observation

// Design rows of every observation of the context's data (its current BY group).
Rows DesignRows(lev::LevContext* ctx) {
  Rows out;
  const int p = ctx->model->nParm;
  std::vector<double> row(static_cast<std::size_t>(p));
  if (ctx->GetInit(ctx) < 0) return out;
  while (ctx->GetNext(ctx) > 0) {
    const std::int32_t st = lev::zlevrgd(ctx, nullptr, nullptr, nullptr);
    if ((st & (lev::kObsExplMissing | lev::kObsUnknownLevel | lev::kObsEffectFailed)) != 0 ||
        lev::zlevrgx(ctx, nullptr, nullptr, row.data()) != 0) {
      out.emplace_back();
    } else {
      out.push_back(row);
    }
  }
  return out;
}

// x . beta per row (NaN for a left-out observation): the plain oracle of the scored predictor.
std::vector<double> Predictor(const Rows& rows, const std::vector<double>& beta) {
  std::vector<double> eta;
  for (const auto& r : rows) {
    double s = 0;
    for (std::size_t j = 0; j < r.size(); ++j) s += r[j] * beta[j];
    eta.push_back(r.empty() ? std::nan("") : s);
  }
  return eta;
}

void ExpectSamePredictor(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  int scored = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i])) << "observation " << i + 1;
    if (std::isnan(want[i])) continue;
    ++scored;
    EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << "observation " << i + 1;
  }
  EXPECT_GT(scored, 0);
}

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
  void SetRecord(const std::string& file, const std::string& name, const std::vector<char>& bytes, bool reseal = true) {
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
    // Sealed again, like a store its writer damaged: the reader's own checks of the record are
    // what must find the fault.
    if (reseal) {
      std::string error;
      ASSERT_TRUE(runtime::SealStoreFile(file, &error)) << error;
    }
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

  // The bytes of the member whose id `pick` (a SELECT of one id) gives, and their
  // replacement, sealed again.
  std::vector<char> GetById(const std::string& file, const std::string& pick) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT data FROM member WHERE id = (" + pick + ")").c_str(), -1, &st, nullptr), SQLITE_OK);
    std::vector<char> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      out.assign(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void SetById(const std::string& file, const std::string& pick, const std::vector<char>& bytes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("UPDATE member SET data = ?1 WHERE id = (" + pick + ")").c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    EXPECT_EQ(sqlite3_changes(db), 1) << pick;
    sqlite3_close(db);
    std::string error;
    ASSERT_TRUE(runtime::SealStoreFile(file, &error)) << error;
  }

  // A data set of the session as the host sees it (kept open for the fixture's lifetime).
  host::DataSet* Open(const std::string& name, const std::string& byVar = "") {
    host::Install(&session_.runtime().ops());
    runtime::SetDataServices({&session_.libraries(), &session_.formats()});
    auto table = session_.libraries().Read(session_.libraries().ResolveNameOrPath(name), runtime::ValidVarName::V7);
    views_.push_back(std::make_unique<runtime::DataView>(table));
    runtime::BySpec by;
    if (!byVar.empty()) by.vars.push_back({byVar, false});
    groups_.push_back(std::make_unique<runtime::ByGroups>(*views_.back(), by, &session_.formats()));
    sets_.push_back(runtime::MakeHostDataSet(*views_.back(), &session_.formats()));
    return sets_.back().get();
  }
  runtime::ByGroups& Groups() { return *groups_.back(); }
  host::Pool* NewPool() {
    host::Pool* p = nullptr;
    EXPECT_EQ(session_.runtime().ops().poolCreate(&p, 1 << 16, 0), 0);
    pools_.push_back(p);
    return p;
  }
  host::VarDesc Desc(host::DataSet* ds, const std::string& name) {
    const auto& ops = session_.runtime().ops();
    int number = 0;
    host::VarDesc d{};
    EXPECT_EQ(ops.varFind(ds, name.data(), static_cast<int>(name.size()), &number), 0) << name;
    EXPECT_EQ(ops.varInfo(ds, number, &d), 0) << name;
    return d;
  }
  // The model of a HAZFIT step's CLASS/EFFECT/MODEL statements, levelized on the data's current
  // BY group.
  lev::LevContext* Levelize(const std::string& statements, host::DataSet* ds) {
    runtime::ScriptReader reader("proc hazfit data=x;\n" + statements + "\nrun;\n", {});
    auto unit = reader.Next();
    EXPECT_TRUE(unit.has_value());
    procs::ModelEffectsRequest req;
    req.noIntercept = true;
    procs::ModelEffects me;
    host::Pool* pool = NewPool();
    EXPECT_EQ(procs::BuildModelEffects(std::get<runtime::ProcStep>(*unit), ds, pool, req, &me), 0);
    if (me.model == nullptr) return nullptr;
    lev::LevContext* ctx = lev::NewContext(pool, ds, me.model);
    EXPECT_EQ(lev::zlevrgi(ctx), lev::kRgiReady);
    return ctx;
  }
  // Loads store group g (0: no BY groups) through the store reader and binds its variables to
  // `ds` by name; returns a scoring context, or null after a failure naming the member.
  lev::LevContext* LoadStored(store::StoreReader* r, const std::string& name, int g, host::DataSet* ds) {
    r->name = name;
    EXPECT_EQ(host::xysopen(nullptr, &r->root, name.data(), static_cast<int>(name.size()), nullptr,
                            host::kStoreKindStore, host::kStoreRead),
              0);
    EXPECT_EQ(session_.runtime().ops().poolCreate(&r->groupPool, 1 << 16, 0), 0);
    store::StoreError e;
    bool ok;
    if (g == 0) {
      ok = store::LoadGroupModel(r, r->root, r->name, &r->current, &e);
    } else {
      store::Member grp;
      ok = store::OpenMember(r->root, r->name, "By." + std::to_string(g), host::kStoreKindDir, 0, &grp, &e) == 0 &&
           store::LoadGroupModel(r, grp.h, grp.where, &r->current, &e);
    }
    EXPECT_TRUE(ok) << e.where << ": " << e.what;
    if (!ok) return nullptr;
    lev::LevModel* m = r->current.model;
    for (std::size_t i = 0; i < r->classVars.size(); ++i) {
      r->classVars[i].desc = Desc(ds, r->classVars[i].name);
      m->classVars[i].var = &r->classVars[i].desc;
    }
    for (std::size_t j = 0; j < r->contVars.size(); ++j) {
      r->contVars[j].desc = Desc(ds, r->contVars[j].name);
      m->contVars[j].var = &r->contVars[j].desc;
    }
    lev::LevContext* ctx = lev::NewContext(NewPool(), ds, m);
    EXPECT_EQ(lev::zlevseci(ctx, ctx->io->pool, 0), lev::kSeciReady);
    return ctx;
  }
  // A copy of a CSV of the data folder (or of the test's library) with the rows `keep` selects,
  // `edit` applied to each kept data line, and an optional column of numbers (NaN: empty).
  void WriteCsv(const std::string& from, const std::string& member, const std::function<bool(int, const std::string&)>& keep,
                const std::function<std::string(int, std::string)>& edit = nullptr, const std::string& column = "",
                const std::vector<double>& values = {}) {
    std::ifstream src(from);
    std::ofstream csv(dir_.Path() + "/" + member + ".csv");
    std::string line;
    std::getline(src, line);
    csv << line << (column.empty() ? "" : "," + column) << "\n";
    std::size_t k = 0;
    for (int row = 0; std::getline(src, line); ++row) {
      if (!keep(row, line)) continue;
      if (edit) line = edit(row, line);
      csv << line;
      if (!column.empty()) {
        char buf[40] = "";
        if (k < values.size() && !std::isnan(values[k])) std::snprintf(buf, sizeof buf, "%.17g", values[k]);
        csv << "," << buf;
      }
      ++k;
      csv << "\n";
    }
  }

  // The EFFECT-statement model on lung (B-spline with knots placed from the data, restricted
  // cubic spline at percentiles, standardized polynomial, multimember, collection, a class
  // crossing) written as st.<member> with coefficients `beta` (one per column, made up).
  lev::LevContext* WriteEffectModel(const std::string& member, std::vector<double>* beta = nullptr) {
    host::DataSet* ds = Open("kavhelp.lung");
    lev::LevContext* ctx = Levelize(kEffectModel, ds);
    if (ctx == nullptr) return nullptr;
    store::ModelStoreSpec spec;
    spec.createdBy = "PROC HAZFIT";
    spec.createdDS = "KAVHELP.LUNG";
    spec.responses = {Desc(ds, "time"), Desc(ds, "status")};
    store::ModelStoreGroup g;
    g.model = ctx->model;
    const auto p = static_cast<std::size_t>(ctx->model->nParm);
    for (std::size_t j = 0; j < p; ++j) g.estimates.push_back(0.3 * std::sin(1.7 * static_cast<double>(j) + 0.4));
    g.covariance.assign(p * (p + 1) / 2, 0.0);
    for (std::size_t j = 0; j < p; ++j) g.covariance[j * (j + 1) / 2 + j] = 0.01;
    if (beta != nullptr) *beta = g.estimates;
    spec.groups.push_back(std::move(g));
    std::string error;
    EXPECT_EQ(store::WriteModelStore("st." + member, spec, &error), 0) << error;
    return ctx;
  }
  static constexpr const char* kEffectModel =
      "class sex ph_ecog;\n"
      "effect bs = spline(age / knotmethod=equal(3));\n"
      "effect rc = spline(meal_cal / naturalcubic knotmethod=percentiles(4));\n"
      "effect p = polynomial(wt_loss pat_karno / degree=2 standardize);\n"
      "effect mm = multimember(sex ph_ecog);\n"
      "effect c = collection(ph_karno ph_ecog);\n"
      "model time*status(1) = bs rc p mm c sex*ph_ecog;";

  runtime::TempDirectory dir_{"kav-store-"};
  runtime::Session session_;
  std::size_t first_ = 0;
  std::vector<std::unique_ptr<runtime::DataView>> views_;
  std::vector<std::unique_ptr<runtime::ByGroups>> groups_;
  std::vector<std::unique_ptr<host::DataSet>> sets_;
  std::vector<host::Pool*> pools_;

 public:
  ~StoreTest() override {
    for (host::Pool* p : pools_) session_.runtime().ops().poolDelete(p);
  }
};

const char* kScoreScript =
    "proc survroc data=kavhelp.lung concordance=harrell;\n"
    "  model time*status(1);\n  roc 'Cox' source=st.m / storeinfo;\nrun;\n"
    "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'Age' pred=age;\nrun;\n";

TEST_F(StoreTest, WrittenStoreScoresAndPrintsItsInformation) {
  Write(LungCox(), "m");
  EXPECT_EQ(Run(kScoreScript), runtime::kExitOk);
  EXPECT_TRUE(LoggedText("The predictor Cox is missing or cannot be computed for 15 of the observations; they are left out of the analysis of every predictor"));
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
    bool effects = false;  // damage the store of the EFFECT-statement model
  };
  const auto setI32 = [](int at, std::int32_t v) {
    return [at, v](std::vector<char> b) { std::memcpy(b.data() + at, &v, 4); return b; };
  };
  const auto setF64 = [](int at, double v) {
    return [at, v](std::vector<char> b) { std::memcpy(b.data() + at, &v, 8); return b; };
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
      // Members of constructed effects (the first of each name is the B-spline's or the first
      // effect variable's).
      {"effect variable count", "ZLEVMOD", setI32(52, 9), "effect variables stored", true},
      {"knot count not giving the columns", "KnotsForVar", [](std::vector<char> b) {
         std::int32_t kn;
         std::memcpy(&kn, b.data() + 4, 4);
         kn -= 1;
         std::memcpy(b.data() + 4, &kn, 4);
         b.resize(b.size() - 8);
         return b; }, "knots give", true},
      {"huge knot count", "KnotsForVar", setI32(4, 0x7fffffff), "a knot count", true},
      {"knots out of order", "KnotsForVar", setF64(8, 1e300), "not finite and ascending", true},
      {"truncated knot list", "KnotsForVar", [](std::vector<char> b) { b.resize(b.size() - 5); return b; }, "KnotsForVar", true},
      {"multimember level mapped past the columns", "mmMap", setI32(0, 99), "maps to column 99", true},
      {"truncated multimember map", "mmMap", [](std::vector<char> b) { b.resize(2); return b; }, "mmMap", true},
      {"polynomial scale zero", "CenterScale", setF64(24, 0.0), "not a positive number", true},
      {"polynomial centre count", "CenterScale", setI32(0, 5), "the number of centres", true},
      {"effect-variable list index", "EfCt", [i32](std::vector<char>) { return i32({99}); }, "effect variable index 99", true},
      {"effect-variable flags cut", "Flags", [](std::vector<char> b) { b.resize(2); return b; }, "Flags", true},
      {"class index of the crossing", "varLists", setI32(8, 77), "class variable index 77", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.effects) {
      ASSERT_NE(WriteEffectModel("m"), nullptr);
    } else {
      Write(LungCox(), "m");
    }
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
  for (const bool effects : {false, true}) {
  SCOPED_TRACE(effects ? "EFFECT-statement model" : "main-effects model");
  std::mt19937 rng(effects ? 20261214 : 20261213);
  if (effects) {
    ASSERT_NE(WriteEffectModel("base"), nullptr);
  } else {
    Write(LungCox(), "base");
  }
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
// 650 names the variable and the level); a model variable missing from the input rejects the source; a model variable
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
  // The unseen level is named with its variable, apart from the 15 rows with missing values.
  EXPECT_TRUE(LoggedText("1 observations have the level '7' of the CLASS variable ph_ecog, which the model of Cox did not see when it was fitted; they are left out of the analysis of every predictor"));
  EXPECT_TRUE(LoggedText("The predictor Cox is missing or cannot be computed for 15 of the observations; they are left out of the analysis of every predictor"));
  EXPECT_EQ(Estimates(rr, "Concordance", "Cox").size(), 1u);
  EXPECT_NE(Run(step("nowt")), runtime::kExitUsage);
  EXPECT_TRUE(LoggedText("The model in the store ST.M uses the variable wt_loss, which is not in the input data set"));
  EXPECT_FALSE(LoggedText("cannot be read"));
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

// A model with EFFECT statements round trip: the store scores the fitting data and other data
// with exactly the fitting-time columns (knots, standardization, multimember columns of the
// fit, never re-placed from the scored data). The oracle is x . beta over the design rows of
// the levelized fitting model; the store is read through the reader (LoadGroupModel) and
// through ROC SOURCE= (its concordance equals that of the oracle predictor as PRED=).
TEST_F(StoreTest, EffectModelScoresWithTheFittingTimeColumns) {
  std::vector<double> beta;
  lev::LevContext* fit = WriteEffectModel("eff", &beta);
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ(fit->model->nEftVar, 5);
  const std::vector<double> oracle = Predictor(DesignRows(fit), beta);
  const std::string lung = std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv";

  // The fitting data through the reader.
  {
    store::StoreReader r;
    lev::LevContext* ctx = LoadStored(&r, "ST.EFF", 0, Open("kavhelp.lung"));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(r.current.estimates, beta);
    ExpectSamePredictor(Predictor(DesignRows(ctx), r.current.estimates), oracle);
  }
  // Other data: the first 100 patients, two of them older and younger than anyone in the fit.
  WriteCsv(lung, "other", [](int row, const std::string&) { return row < 100; }, [](int row, std::string line) {
    if (row != 3 && row != 5) return line;
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) at = line.find(',', at) + 1;
    return line.substr(0, at) + (row == 3 ? "35" : "88") + line.substr(line.find(',', at));
  });
  host::DataSet* other = Open("st.other");
  lev::LevContext* fitOnOther = lev::NewContext(NewPool(), other, fit->model);
  ASSERT_EQ(lev::zlevseci(fitOnOther, fitOnOther->io->pool, 0), lev::kSeciReady);
  const Rows otherRows = DesignRows(fitOnOther);
  const std::vector<double> otherOracle = Predictor(otherRows, beta);
  {
    store::StoreReader r;
    lev::LevContext* ctx = LoadStored(&r, "ST.EFF", 0, Open("st.other"));
    ASSERT_NE(ctx, nullptr);
    ExpectSamePredictor(Predictor(DesignRows(ctx), r.current.estimates), otherOracle);
  }
  // The test can tell: knots placed on the other data give other columns.
  {
    lev::LevContext* refit = Levelize(kEffectModel, Open("st.other"));
    ASSERT_NE(refit, nullptr);
    const Rows refitRows = DesignRows(refit);
    double largest = 0;
    for (std::size_t i = 0; i < refitRows.size() && i < otherRows.size(); ++i)
      for (std::size_t j = 0; j < refitRows[i].size() && j < otherRows[i].size(); ++j)
        largest = std::max(largest, std::fabs(refitRows[i][j] - otherRows[i][j]));
    EXPECT_GT(largest, 1e-3);
  }
  // Through ROC SOURCE=, on both data sets.
  WriteCsv(lung, "lungeta", [](int, const std::string&) { return true; }, nullptr, "eta", oracle);
  WriteCsv(dir_.Path() + "/other.csv", "othereta", [](int, const std::string&) { return true; }, nullptr, "eta", otherOracle);
  runtime::ReportRun rr(session_);
  for (const char* data : {"lungeta", "othereta"}) {
    ASSERT_EQ(Run(std::string("proc survroc data=st.") + data + " concordance=harrell;\n  model time*status(1);\n"
                  "  roc 'S' source=st.eff;\n  roc 'P' pred=eta;\nrun;\n"),
              runtime::kExitOk)
        << data;
  }
  const auto viaStore = Estimates(rr, "Concordance", "S"), viaOracle = Estimates(rr, "Concordance", "P");
  ASSERT_EQ(viaStore.size(), 2u);
  ASSERT_EQ(viaOracle.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(viaStore[k], viaOracle[k], 1e-12);
}

// A store fitted BY groups keeps each group's knots and standardization: every group scores
// with its own fitting-time columns.
TEST_F(StoreTest, EffectModelByGroupsKeepsEachGroupsKnots) {
  // lung sorted by sex (stable).
  {
    std::ifstream src(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv");
    std::ofstream csv(dir_.Path() + "/lungsex.csv");
    std::string line;
    std::getline(src, line);
    csv << line << "\n";
    std::vector<std::string> bySex[2];
    while (std::getline(src, line)) {
      std::size_t at = 0;
      for (int k = 0; k < 4; ++k) at = line.find(',', at) + 1;
      bySex[line.substr(at, 1) == "1" ? 0 : 1].push_back(line);
    }
    for (const auto& part : bySex)
      for (const auto& l : part) csv << l << "\n";
  }
  const char* model =
      "class ph_ecog;\n"
      "effect bs = spline(age / knotmethod=percentiles(3));\n"
      "effect p = polynomial(wt_loss / degree=2 standardize);\n"
      "model time*status(1) = bs p ph_ecog;";
  host::DataSet* ds = Open("st.lungsex", "sex");
  store::ModelStoreSpec spec;
  spec.createdBy = "PROC HAZFIT";
  spec.responses = {Desc(ds, "time"), Desc(ds, "status")};
  spec.byVars = {Desc(ds, "sex")};
  std::vector<std::vector<double>> knots, oracles;
  std::vector<double> means;
  std::vector<double> all;
  while (Groups().Next()) {
    runtime::PositionOnGroup(*ds, Groups());
    lev::LevContext* ctx = Levelize(model, ds);
    ASSERT_NE(ctx, nullptr);
    const lev::SplineControl& sp = *ctx->model->eftVars[0].spline;
    knots.emplace_back(sp.knots[0], sp.knots[0] + sp.nKnots[0]);
    means.push_back(ctx->model->eftVars[1].poly->means[0]);
    store::ModelStoreGroup g;
    g.model = ctx->model;
    const auto p = static_cast<std::size_t>(ctx->model->nParm);
    for (std::size_t j = 0; j < p; ++j) g.estimates.push_back(0.2 * std::cos(0.9 * static_cast<double>(j) + static_cast<double>(knots.size())));
    g.covariance.assign(p * (p + 1) / 2, 0.0);
    oracles.push_back(Predictor(DesignRows(ctx), g.estimates));
    all.insert(all.end(), oracles.back().begin(), oracles.back().end());
    g.byNumbers = {Groups().NumValue(0)};
    g.byLine = Groups().ByLine();
    spec.groups.push_back(std::move(g));
  }
  ASSERT_EQ(spec.groups.size(), 2u);
  EXPECT_NE(knots[0], knots[1]);
  EXPECT_NE(means[0], means[1]);
  std::string error;
  ASSERT_EQ(store::WriteModelStore("st.effby", spec, &error), 0) << error;
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    host::DataSet* in = Open("st.lungsex", "sex");
    for (int k = 0; k < g; ++k) ASSERT_TRUE(Groups().Next());
    runtime::PositionOnGroup(*in, Groups());
    store::StoreReader r;
    lev::LevContext* ctx = LoadStored(&r, "ST.EFFBY", g, in);
    ASSERT_NE(ctx, nullptr);
    const lev::SplineControl& sp = *ctx->model->eftVars[0].spline;
    EXPECT_EQ(std::vector<double>(sp.knots[0], sp.knots[0] + sp.nKnots[0]), knots[static_cast<std::size_t>(g - 1)]);
    EXPECT_EQ(ctx->model->eftVars[1].poly->means[0], means[static_cast<std::size_t>(g - 1)]);
    ExpectSamePredictor(Predictor(DesignRows(ctx), r.current.estimates), oracles[static_cast<std::size_t>(g - 1)]);
  }
  WriteCsv(dir_.Path() + "/lungsex.csv", "lungsexeta", [](int, const std::string&) { return true; }, nullptr, "eta", all);
  runtime::ReportRun rr(session_);
  ASSERT_EQ(Run("proc survroc data=st.lungsexeta concordance=harrell;\n  by sex;\n  model time*status(1);\n"
                "  roc 'S' source=st.effby;\n  roc 'P' pred=eta;\nrun;\n"),
            runtime::kExitOk);
  const auto viaStore = Estimates(rr, "Concordance", "S"), viaOracle = Estimates(rr, "Concordance", "P");
  ASSERT_EQ(viaStore.size(), 2u);
  ASSERT_EQ(viaOracle.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(viaStore[k], viaOracle[k], 1e-12);
}

// LAG effects keep the fitting data's table of lagged levels per subject and period (one WITHIN
// variable, and two, whose subject tuples are stored too): the store scores the fitting data
// and other data like the fitting model; a damaged table is named.
TEST_F(StoreTest, LagEffectsKeepTheirSubjectTables) {
  const auto write = [&](const std::string& member, bool other) {
    std::ofstream csv(dir_.Path() + "/" + member + ".csv");
    csv << "subj,id,grp,period,a,time,status\n";
    for (int id = 1; id <= 4; ++id) {
      for (int grp = 1; grp <= 2; ++grp) {
        if (id == 4 && grp == 2) continue;
        for (int period = 1; period <= 4; ++period) {
          if (other && id == 1 && grp == 1 && period == 3) continue;
          const int a = (id * 3 + grp + period * 2) % 3 + 1;
          csv << id * 10 + grp << "," << id << "," << grp << "," << period << "," << (other ? 4 - a : a) << ","
              << 10 * period + id + grp * 0.5 << "," << (id + period) % 2 << "\n";
        }
      }
    }
    if (other) csv << "91,9,1,2,1,7,1\n";  // a subject the fit never saw
  };
  write("lagdata", false);
  write("lagother", true);
  const char* model =
      "class subj id grp period a;\n"
      "effect l2 = lag(a / period=period within=(id grp) nlag=2);\n"
      "effect ls = lag(a / period=period within=subj);\n"
      "model time*status(1) = l2 ls;";
  host::DataSet* ds = Open("st.lagdata");
  lev::LevContext* fit = Levelize(model, ds);
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ(fit->model->nEftVar, 2);
  store::ModelStoreSpec spec;
  spec.createdBy = "PROC HAZFIT";
  spec.responses = {Desc(ds, "time"), Desc(ds, "status")};
  store::ModelStoreGroup g;
  g.model = fit->model;
  const auto p = static_cast<std::size_t>(fit->model->nParm);
  for (std::size_t j = 0; j < p; ++j) g.estimates.push_back(0.5 + 0.25 * static_cast<double>(j));
  g.covariance.assign(p * (p + 1) / 2, 0.0);
  const std::vector<double> beta = g.estimates;
  spec.groups.push_back(std::move(g));
  std::string error;
  ASSERT_EQ(store::WriteModelStore("st.lag", spec, &error), 0) << error;
  const std::vector<double> oracle = Predictor(DesignRows(fit), beta);
  lev::LevContext* fitOnOther = lev::NewContext(NewPool(), Open("st.lagother"), fit->model);
  ASSERT_EQ(lev::zlevseci(fitOnOther, fitOnOther->io->pool, 0), lev::kSeciReady);
  const std::vector<double> otherOracle = Predictor(DesignRows(fitOnOther), beta);
  for (const auto& [data, want] : {std::pair<std::string, const std::vector<double>*>{"st.lagdata", &oracle}, {"st.lagother", &otherOracle}}) {
    SCOPED_TRACE(data);
    store::StoreReader r;
    lev::LevContext* ctx = LoadStored(&r, "ST.LAG", 0, Open(data));
    ASSERT_NE(ctx, nullptr);
    ExpectSamePredictor(Predictor(DesignRows(ctx), r.current.estimates), *want);
  }
  EXPECT_TRUE(std::isnan(otherOracle.back()));  // the unseen subject is left out
  const std::string script =
      "proc survroc data=st.lagdata concordance=harrell;\n  model time*status(1);\n  roc 'L' source=st.lag;\nrun;\n";
  EXPECT_EQ(Run(script), runtime::kExitOk);
  const auto i32 = [](std::initializer_list<std::int32_t> v) {
    std::vector<char> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  struct Damage {
    const char* member;
    std::vector<char> bytes;
    const char* expect;
  };
  const std::vector<Damage> damages = {
      {"Subjects", [&] { auto b = i32({7, 99}); b.resize(4 * (1 + 7 * 4), 0); return b; }(), "a period holds level"},
      {"Subjects", i32({7, 1}), "Subjects"},
      {"withinTree", i32({7, 2, 1, 0}), "withinTree"},
      {"withinTree", i32({7, 2, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 3, 0}), "ascending"},
      {"Scalars", i32({2, 2, 3, 4, 9, -1, 7}), "periods"},
      {"Vectors", i32({1, 42}), "WITHIN variable index 42"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.expect);
    ASSERT_EQ(store::WriteModelStore("st.lag", spec, &error), 0) << error;
    SetRecord(Path("lag"), d.member, d.bytes);
    EXPECT_NE(Run(script), runtime::kExitUsage);
    EXPECT_TRUE(LoggedText("ST.LAG"));
    EXPECT_TRUE(LoggedText(d.expect));
  }
}

// A Cox model fitted BY groups by PROC HAZFIT and stored: PROC SURVROC scores each group of the
// data with its own stored model and gets the concordance of the fitting step's current model.
// Loading the second group's model releases the first group's scoring buffers; none of them may
// survive into the next group (a continuous variable keeps a raw-value buffer).
TEST_F(StoreTest, HazfitByGroupStoreScoresLikeTheFittingStep) {
  runtime::ReportRun rr(session_);
  ASSERT_EQ(Run("proc hazfit data=kavhelp.veteran store=st.fit concordance=harrell;\n  by trt;\n  class celltype;\n"
                "  model time*status(0) = celltype karno age / ties=efron;\nrun;\n"
                "proc survroc data=kavhelp.veteran concordance=harrell;\n  by trt;\n  model time*status(0);\n"
                "  roc 'S' source=st.fit;\nrun;\n"),
            runtime::kExitOk);
  const auto fitted = Estimates(rr, "Concordance", "Model"), scored = Estimates(rr, "Concordance", "S");
  ASSERT_EQ(fitted.size(), 2u);
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_NEAR(scored[0], fitted[0], 1e-12);
  EXPECT_NEAR(scored[1], fitted[1], 1e-12);
  EXPECT_NE(fitted[0], fitted[1]);
}

// An AFT store fitted BY groups keeps each group's scale (By.<g>/AftScale): damaged records are
// named like the other members, and the scoring step ends its source without a crash.
TEST_F(StoreTest, CorruptGroupScaleIsNamed) {
  const auto setF64 = [](int at, double v) {
    return [at, v](std::vector<char> b) { std::memcpy(b.data() + at, &v, 8); return b; };
  };
  struct Case {
    const char* what;
    std::function<std::vector<char>(std::vector<char>)> damage;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"truncated", [](std::vector<char> b) { b.resize(5); return b; }, "AftScale"},
      {"no shape", [](std::vector<char> b) { b.resize(9); return b; }, "AftScale"},
      {"scale zero", setF64(0, 0.0), "the scale is not a positive number"},
      {"scale not a number", setF64(0, std::nan("")), "the scale is not a positive number"},
      {"shape not finite without the GAMMA flag", setF64(9, std::nan("")), "the shape is NaN"},
      {"shape flag 7", [](std::vector<char> b) { b[8] = 7; return b; }, "the shape flag is 7"},
      {"shape not a number", [](std::vector<char> b) {
         b[8] = 1;
         const double v = std::numeric_limits<double>::infinity();
         std::memcpy(b.data() + 9, &v, 8);
         return b; }, "the shape is infinity, not a finite number"},
  };
  const std::string fit =
      "proc aftfit data=kavhelp.veteran store=st.m noprint;\n  by trt;\n  model time*status(0) = karno age;\nrun;\n";
  const std::string score =
      "proc survroc data=kavhelp.veteran concordance=harrell;\n  by trt;\n  model time*status(0);\n"
      "  roc 'S' source=st.m;\nrun;\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run(fit);  // the session's status keeps the previous case's failed step
    ASSERT_TRUE(LoggedText("the model was saved in the store st.m")) << Logged().back().text;
    std::vector<char> b = GetRecord(Path("m"), "AftScale");
    ASSERT_EQ(b.size(), 17u);  // "d" scale, "c" GAMMA flag, "d" shape
    double scale = 0;
    std::memcpy(&scale, b.data(), 8);
    EXPECT_GT(scale, 0);
    SetRecord(Path("m"), "AftScale", c.damage(b));
    const int rc = Run(score);
    EXPECT_NE(rc, runtime::kExitUsage);
    EXPECT_TRUE(LoggedText("ST.M")) << c.what;
    EXPECT_TRUE(LoggedText(c.expect)) << c.what;
  }
}

// The numbers a store holds are the model: a NaN or infinite estimate, a NaN covariance element
// or a negative variance is damage (the reader would otherwise score every pair as tied, or
// leave nothing to perturb), named with the member, and it fails the step.
TEST_F(StoreTest, NonFiniteNumbersAreDamage) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    const char* member;
    int at;  // byte offset of the double
    double value;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"NaN estimate", "Parameters", 16, nan, "estimate 1 is NaN"},
      {"infinite estimate", "Parameters", 16 + 8 * 3, inf, "estimate 4 is infinity"},
      {"negative infinite estimate", "Parameters", 16 + 8 * 5, -inf, "estimate 6 is -infinity"},
      {"NaN covariance element", "Covariance", 16 + 8 * 1, nan, "covariance element 2 is NaN"},
      {"negative variance", "Covariance", 16 + 8 * 2, -0.5, "the variance of parameter 2 is negative"},
      {"continuous centre not finite", "VarInfo", 4 + 96, nan, "(centre NaN, scale"},
  };
  for (const bool restore : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (restore ? " (RESTORE=)" : " (SOURCE=)"));
      Write(LungCox(), "m");
      // The record: the first of its name; for VarInfo the first below Contvars (the first
      // VarInfo of the store is a response's).
      const std::string pick =
          std::string(c.member) == "VarInfo"
              ? "SELECT v.id FROM member v JOIN member e ON v.parent = e.id JOIN member d ON e.parent = d.id "
                "WHERE v.name = CAST('VarInfo' AS BLOB) AND d.name = CAST('Contvars' AS BLOB) ORDER BY v.id LIMIT 1"
              : "SELECT MIN(id) FROM member WHERE name = CAST('" + std::string(c.member) + "' AS BLOB)";
      std::vector<char> b = GetById(Path("m"), pick);
      ASSERT_GE(b.size(), static_cast<std::size_t>(c.at + 8));
      std::memcpy(b.data() + c.at, &c.value, 8);
      SetById(Path("m"), pick, b);
      const std::string script =
          restore ? "proc survroc data=kavhelp.lung restore=st.m concordance=uno(se nsamples=20 tau=700);\n"
                    "  model time*status(1);\nrun;\n"
                  : "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n"
                    "  roc 'Cox' source=st.m;\nrun;\n";
      runtime::ReportRun rr(session_);
      EXPECT_EQ(Run(script), runtime::kExitStepFailed);
      EXPECT_TRUE(LoggedText(c.expect)) << Logged().front().text;
      EXPECT_TRUE(LoggedText(restore ? "The model store ST.M named by RESTORE= could not be used"
                                     : "The model store ST.M named by SOURCE= could not be used"));
      EXPECT_TRUE(Estimates(rr, "Concordance", restore ? "Model" : "Cox").empty());
    }
  }
}

// The kind of model is what the "Distribution" record says, not the free text CreatedBy: an AFT
// model whose CreatedBy names something else is scored as an AFT model (its predictor negated,
// like the one created by PROC AFTFIT), also as the current model; a CreatedBy that names the
// other fitting procedure contradicts the record and is damage.
TEST_F(StoreTest, ModelKindComesFromTheDistributionRecord) {
  CoefficientModel aft = LungCox();
  aft.createdBy = "PROC AFTFIT";
  aft.intercept = true;
  aft.distribution = 4;
  aft.scale = 0.76;
  aft.terms[0]["(Intercept)"] = {6.3, 0.4};
  Write(aft, "aft");
  aft.createdBy = "a model of my own";
  Write(aft, "own");
  const auto concordance = [&](const std::string& member, bool restore) {
    runtime::ReportRun rr(session_);
    const std::string script =
        restore ? "proc survroc data=kavhelp.lung restore=st." + member + " concordance=harrell;\n  model time*status(1);\nrun;\n"
                : "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'S' source=st." +
                      member + ";\nrun;\n";
    EXPECT_EQ(Run(script), runtime::kExitOk) << member;
    const auto c = Estimates(rr, "Concordance", restore ? "Model" : "S");
    return c.size() == 1 ? c[0] : std::nan("");
  };
  Write(LungCox(), "cox");
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "RESTORE=" : "SOURCE=");
    // The same coefficients as a Cox model rank the other way round: C becomes 1 - C.
    const double cox = concordance("cox", restore), byProc = concordance("aft", restore),
                 byRecord = concordance("own", restore);
    EXPECT_GT(cox, 0.6);
    EXPECT_NEAR(byProc, 1 - cox, 1e-12);
    EXPECT_EQ(byRecord, byProc);
  }
  // CreatedBy naming the other procedure: damage, whichever way round.
  aft.createdBy = "PROC HAZFIT";
  Write(aft, "hazfit");
  CoefficientModel cox = LungCox();
  cox.createdBy = "PROC AFTFIT";
  Write(cox, "aftfit");
  for (const auto& [member, expect] :
       {std::pair<std::string, std::string>{"hazfit", "distribution code 4 (an AFT model) contradicts CreatedBy \"PROC HAZFIT\""},
        {"aftfit", "distribution code 0 (a Cox model) contradicts CreatedBy \"PROC AFTFIT\""}}) {
    EXPECT_EQ(Run("proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'S' source=st." +
                  member + ";\n  roc 'Age' pred=age;\nrun;\n"),
              runtime::kExitStepFailed);
    EXPECT_TRUE(LoggedText(expect)) << member;
  }
}

// Members stored twice, members of a kind no writer gives, a record where a directory belongs
// (or an optional record that became a directory: it must not pass for an absent one), and the
// "Distribution" record out of range or missing are damage.
TEST_F(StoreTest, DuplicateAndWrongKindMembersAreDamage) {
  struct Case {
    const char* what;
    std::string sql;  // run on the store (empty: none)
    std::int32_t code = 4;  // the distribution code then written
    const char* expect;
  };
  const std::string copy =
      "DROP INDEX member_key; INSERT INTO member(parent, name, kind, instance, data, created) SELECT parent, name, "
      "kind, instance, data, created FROM member WHERE name = CAST('%' AS BLOB)";
  const auto twice = [&](const std::string& name) {
    std::string q = copy;
    q.replace(q.find('%'), 1, name);
    return q;
  };
  const std::vector<Case> cases = {
      {"Parameters twice", twice("Parameters"), 4, "Parameters is stored twice"},
      {"a continuous variable listed twice", twice("age"), 4, "Contvars/age is stored twice"},
      {"a member of kind 99", "UPDATE member SET kind = 99 WHERE name = CAST('sex' AS BLOB)", 4, "sex is a member of unknown kind 99"},
      {"the optional level order as a directory", "UPDATE member SET kind = 4 WHERE name = CAST('Index' AS BLOB)", 4,
       "Index is a directory, not a record"},
      {"FitInfo as a record", "UPDATE member SET kind = 16 WHERE name = CAST('FitInfo' AS BLOB)", 4, "FitInfo is a record, not a directory"},
      {"distribution code 5", "", 5, "the distribution code is 5, outside 0..4"},
      {"distribution code -1", "", -1, "the distribution code is -1, outside 0..4"},
      {"no Distribution record", "DELETE FROM member WHERE name = CAST('Distribution' AS BLOB)", 4, "Distribution"},
  };
  CoefficientModel aft = LungCox();
  aft.createdBy = "PROC AFTFIT";
  aft.intercept = true;
  aft.distribution = 4;
  aft.terms[0]["(Intercept)"] = {6.3, 0.4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(aft, "m");
    if (!c.sql.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(Path("m").c_str(), &db), SQLITE_OK);
      char* err = nullptr;
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
      sqlite3_close(db);
    }
    if (c.code != 4) {
      std::vector<char> b = GetRecord(Path("m"), "Distribution");
      std::memcpy(b.data(), &c.code, 4);
      SetRecord(Path("m"), "Distribution", b, /*reseal=*/false);
    }
    std::string error;
    ASSERT_TRUE(runtime::SealStoreFile(Path("m"), &error)) << error;
    EXPECT_EQ(Run(kScoreScript), runtime::kExitStepFailed);
    EXPECT_TRUE(LoggedText(c.expect)) << Logged().front().text;
    EXPECT_TRUE(LoggedText("The model store ST.M named by SOURCE= could not be used"));
  }
}

// A store changed after it was written does not hold its seal: a plausible estimate (or any
// other byte) edited in place is damage, never another model; the same edit sealed again is
// scored, with the edited estimate.
TEST_F(StoreTest, EditsAfterWritingBreakTheSeal) {
  Write(LungCox(), "m");
  std::vector<char> b = GetRecord(Path("m"), "Parameters");
  double age = 0;
  std::memcpy(&age, b.data() + 16, 8);
  age *= 1 + 1e-9;
  std::memcpy(b.data() + 16, &age, 8);
  SetRecord(Path("m"), "Parameters", b, /*reseal=*/false);
  EXPECT_EQ(Run(kScoreScript), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("its contents do not match their seal"));
  EXPECT_TRUE(LoggedText("The model store ST.M named by SOURCE= could not be used"));
  // A store marked as sealed whose seal table was dropped: damaged, not a store of an earlier
  // version.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("m").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE store_seal", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(Run(kScoreScript), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("the item store st.m (")) << Logged().front().text;
  EXPECT_TRUE(LoggedText("is damaged: it is marked as sealed but its seal is missing"));
  EXPECT_TRUE(LoggedText("The model store ST.M named by SOURCE= could not be used"));
  EXPECT_FALSE(LoggedText("earlier version of kav"));
  std::string error;
  ASSERT_TRUE(runtime::SealStoreFile(Path("m"), &error)) << error;
  // (The session's status keeps the failed steps above: the scored table says it ran.)
  runtime::ReportRun rr(session_);
  Run(kScoreScript);
  EXPECT_FALSE(LoggedText("could not be used"));
  EXPECT_EQ(Estimates(rr, "Concordance", "Cox").size(), 1u);
}

// A store written before stores were sealed (no format mark, no seal table) is still read, with
// the numbers of its sealed original and one warning per store and step that names it; with
// only the mark removed, the seal is still checked.
TEST_F(StoreTest, StoreOfAnEarlierVersionIsReadWithAWarning) {
  const std::string script =
      "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n"
      "  roc 'A' source=st.m;\n  roc 'B' source=st.m;\nrun;\n"
      "proc survroc data=kavhelp.lung restore=st.m concordance=harrell;\n  model time*status(1);\nrun;\n";
  const auto score = [&](std::vector<double>* out) {
    runtime::ReportRun rr(session_);
    const int rc = Run(script);
    for (const char* source : {"A", "B", "Model"}) {
      const auto c = Estimates(rr, "Concordance", source);
      out->insert(out->end(), c.begin(), c.end());
    }
    return rc;
  };
  const auto warnings = [&]() {
    int n = 0;
    for (const auto& e : Logged()) n += e.catalog == 1054 && e.number == 387 && e.text.find("ST.M") != std::string::npos;
    return n;
  };
  const auto edit = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path("m").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  };
  Write(LungCox(), "m");
  std::vector<double> sealed, earlier;
  ASSERT_EQ(score(&sealed), runtime::kExitOk);
  ASSERT_EQ(sealed.size(), 3u);
  EXPECT_EQ(warnings(), 0);
  // The mark alone removed: the seal table still makes it a sealed store, and it holds.
  edit("PRAGMA user_version = 0");
  std::vector<double> unmarked;
  ASSERT_EQ(score(&unmarked), runtime::kExitOk);
  EXPECT_EQ(unmarked, sealed);
  EXPECT_EQ(warnings(), 0);
  // Neither mark nor seal: a store of an earlier version.
  edit("DROP TABLE store_seal; PRAGMA user_version = 0;");
  ASSERT_EQ(score(&earlier), runtime::kExitOk);
  EXPECT_EQ(earlier, sealed);
  EXPECT_EQ(warnings(), 2);  // once in each step, though the first step names the store twice
  EXPECT_TRUE(LoggedText("The model store ST.M was written by an earlier version of kav and carries no seal"));
  // (The session's status keeps a failed step: the cases that fail come last.)
  // Its fields are still checked: a non-finite estimate is rejected.
  const std::vector<char> b = GetRecord(Path("m"), "Parameters");
  std::vector<char> edited = b;
  const double nan = std::nan("");
  std::memcpy(edited.data() + 16, &nan, 8);
  SetRecord(Path("m"), "Parameters", edited, /*reseal=*/false);
  std::vector<double> ignored;
  EXPECT_EQ(score(&ignored), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("The model store ST.M named by SOURCE= could not be used"));
  // Sealed again, then only the mark removed and an estimate edited: the seal table still
  // makes it a sealed store, and the edit is damage.
  SetRecord(Path("m"), "Parameters", b);
  edit("PRAGMA user_version = 0");
  edited = b;
  edited[16] = static_cast<char>(edited[16] ^ 1);
  SetRecord(Path("m"), "Parameters", edited, /*reseal=*/false);
  EXPECT_EQ(score(&ignored), runtime::kExitStepFailed);
  EXPECT_TRUE(LoggedText("its contents do not match their seal"));
  EXPECT_EQ(warnings(), 0);
}

// A source that cannot be used fails the step, but the step's other predictors are still
// evaluated, with the numbers they have without it; a folder or a FIFO named as the store is
// refused without waiting on it.
TEST_F(StoreTest, UnusableSourceFailsTheStepAfterTheOthers) {
  Write(LungCox(), "good");
  const std::string alone =
      "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'Good' source=st.good;\n"
      "  roc 'Age' pred=age;\nrun;\n";
  runtime::ReportRun rr0(session_);
  ASSERT_EQ(Run(alone), runtime::kExitOk);
  const auto good = Estimates(rr0, "Concordance", "Good"), age = Estimates(rr0, "Concordance", "Age");
  ASSERT_EQ(good.size(), 1u);
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::ofstream(Path("csv")) << "time,status\n1,2\n";
  for (const std::string bad : {"missing", "folder", "fifo", "csv"}) {
    SCOPED_TRACE(bad);
    runtime::ReportRun rr(session_);
    const std::string script =
        "proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'Good' source=st.good;\n"
        "  roc 'Bad' source=st." + bad + ";\n  roc 'Age' pred=age;\nrun;\n";
    EXPECT_EQ(Run(script), runtime::kExitStepFailed);
    EXPECT_TRUE(LoggedText("The model store ST." + std::string(bad == "csv" ? "CSV" : bad == "fifo" ? "FIFO" : bad == "folder" ? "FOLDER" : "MISSING") +
                           " named by SOURCE= could not be used; the step ends with an error."));
    EXPECT_EQ(Estimates(rr, "Concordance", "Good"), good);
    EXPECT_EQ(Estimates(rr, "Concordance", "Age"), age);
    EXPECT_TRUE(Estimates(rr, "Concordance", "Bad").empty());
  }
}

// A reserved member name is refused when a store would be written, not saved as a store that
// no step can read.
TEST_F(StoreTest, ReservedNamesAreNotWritten) {
  for (const std::string name : {"profile", "REGSTRY", "Templat"}) {
    std::string error;
    EXPECT_FALSE(WriteCoefficientStore(session_, LungCox(), "st." + name, &error)) << name;
    EXPECT_NE(error.find("is a reserved member name"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(Path(name))) << name;
    EXPECT_EQ(Run("proc hazfit data=kavhelp.lung store=st." + name + ";\n  model time*status(1) = age;\nrun;\n"),
              runtime::kExitUsage);
    EXPECT_TRUE(LoggedText("is a reserved member name")) << name;
  }
}

// Stores are read strictly read-only: a store left in WAL mode, in a folder that cannot be
// written, is read and nothing is created beside it.
TEST_F(StoreTest, WalStoreInReadOnlyFolderIsReadLeavingNothing) {
  Write(LungCox(), "m");
  fs::create_directory(dir_.Path() + "/ro");
  fs::copy_file(Path("m"), dir_.Path() + "/ro/m.kst");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.Path() + "/ro/m.kst").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  fs::permissions(dir_.Path() + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  session_.libraries().Assign("RO", dir_.Path() + "/ro");
  const int rc = Run("proc survroc data=kavhelp.lung concordance=harrell;\n  model time*status(1);\n  roc 'S' source=ro.m;\nrun;\n");
  fs::permissions(dir_.Path() + "/ro", fs::perms::owner_all);
  EXPECT_EQ(rc, runtime::kExitOk) << Logged().front().text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.Path() + "/ro")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"m.kst"});
}

}  // namespace
}  // namespace kav::procs
