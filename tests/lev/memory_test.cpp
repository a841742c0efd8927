// The memory a levelized model needs: a model whose columns, design rows and fit matrices need
// more than OPTIONS MEMLIMIT= is refused before its names or rows are made, with a message
// naming the columns, the largest effect, the megabytes and the limit; a crossing with more
// columns than 32-bit column indexes hold is refused whatever the limit.
#include <cctype>
#include <string>
#include <vector>

#include "lev_test_util.h"

namespace kav::lev::test {
namespace {

// Class variables A, B, C, D with `levels` levels each (every level of each variable occurs
// among the `levels` observations).
MemData Levels(int levels) {
  MemData data;
  std::vector<double> a, b, c, d;
  for (int i = 0; i < levels; ++i) {
    a.push_back(i);
    b.push_back((i * 7) % levels);
    c.push_back((i * 11) % levels);
    d.push_back((i * 13) % levels);
  }
  data.Num("A", a).Num("B", b).Num("C", c).Num("D", d);
  return data;
}

const LoggedMessage* Find(const MemHost& host, int catalog, int number) {
  for (const auto& m : host.messages)
    if (m.catalog == catalog && m.number == number) return &m;
  return nullptr;
}

struct Case {
  const char* name;
  int levels;           // of each class variable
  const char* effect;   // the model's one effect besides the intercept
  int memLimitMb;       // 0: no limit
  std::int64_t rows;    // design rows of the plan; 0: no plan (scoring)
  int message;          // 0: the model is levelized
  std::vector<std::string> args;  // expected message arguments, "" for any
};

class ModelMemory : public ::testing::TestWithParam<Case> {};

TEST_P(ModelMemory, RefusedPastTheLimitWithWhatItNeeds) {
  const Case& c = GetParam();
  MemHost host;
  if (c.memLimitMb > 0) host.options["MEMLIMIT"] = c.memLimitMb;
  MemData data = Levels(c.levels);
  ModelBuilder b(data.Handle());
  b.Class("A", ClassSpec().Param(kParamReference)).Class("B", ClassSpec().Param(kParamReference));
  b.Class("C", ClassSpec().Param(kParamReference)).Class("D", ClassSpec().Param(kParamReference));
  b.Effect(c.effect);
  host::Pool* pool = host.NewPool();
  LevModel* m = b.Build(pool);
  ASSERT_NE(m, nullptr) << b.Error();
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  // A fit that keeps its design and a centred copy, and ten p x p matrices.
  const LevMemoryPlan plan{c.rows, 2, 64, 10};
  if (c.rows > 0) ctx->memoryPlan = &plan;
  const int rc = zlevrgi(ctx);
  if (c.message == 0) {
    EXPECT_EQ(rc, kRgiReady) << c.name;
    EXPECT_EQ(host.messages.size(), 0u) << c.name;
    return;
  }
  EXPECT_EQ(rc, kRgiTooLarge) << c.name;
  const LoggedMessage* msg = Find(host, kCatLev, c.message);
  ASSERT_NE(msg, nullptr) << c.name;
  ASSERT_EQ(msg->args.size(), c.args.size()) << c.name;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    if (!c.args[k].empty()) {
      EXPECT_EQ(msg->args[k], c.args[k]) << c.name << " argument " << k + 1;
    }
  }
  EXPECT_EQ(m->parmName, nullptr) << c.name << ": names were made before the refusal";
  EXPECT_GE(m->highestLevel, 1012);
}

// Reference coding: an effect of variables with L levels has (L - 1)^k columns; the intercept
// adds one. 300 levels, four crossed: 299^4 = 7,992,538,801 columns, past 2^31 - 1.
INSTANTIATE_TEST_SUITE_P(
    Lev, ModelMemory,
    ::testing::Values(
        Case{"crossing past 32-bit column indexes", 300, "A*B*C*D", 0, 0, kMsgTooManyColumns,
             {"7992538802", "7992538801", "A*B*C*D", "2147483647"}},
        // 64^3 crossing: 250,047 columns; 64 rows x 250,048 x 8 x 2 alone is 244 MB, and ten
        // 250,048^2 matrices far more.
        Case{"64-level crossing for a fit", 64, "A*B*C", 2048, 64, kMsgDesignTooLarge,
             {"250048", "250047", "A*B*C", "64", "", "2048"}},
        // 2000 levels, 2000 rows: the design (2 x 2000 x 2000 x 8 = 61 MB) and ten 2000 x 2000
        // matrices (305 MB) need about 366 MB.
        Case{"many levels for a fit", 2000, "A", 100, 2000, kMsgDesignTooLarge,
             {"2000", "1999", "A", "2000", "", "100"}},
        Case{"many levels for a fit within the limit", 2000, "A", 1024, 2000, 0, {}},
        // Scoring builds one row at a time: names and tables only.
        Case{"64-level crossing scored", 64, "A*B*C", 1, 0, kMsgTablesTooLarge,
             {"250048", "250047", "A*B*C", "", "1"}},
        Case{"32-level crossing scored within the limit", 32, "A*B*C", 64, 0, 0, {}}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string n = param.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace kav::lev::test
