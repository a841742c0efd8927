// Shared helpers of the levelization tests: levelize a built model over a data set, and score
// every observation into status bits and design rows.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "mem_host.h"
#include "numeric/missing.h"

namespace kav::lev::test {

struct Scored {
  std::vector<int> status;
  std::vector<std::vector<double>> rows;  // empty row when the status excludes the observation
};

// Builds the model and levelizes it; fails the test with the builder's message when invalid.
inline LevContext* Levelize(MemHost& host, MemData& data, ModelBuilder& b, int* rc = nullptr) {
  host::Pool* pool = host.NewPool();
  LevModel* m = b.Build(pool);
  EXPECT_NE(m, nullptr) << b.Error();
  if (m == nullptr) return nullptr;
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  const int r = zlevrgi(ctx);
  if (rc != nullptr) *rc = r;
  else EXPECT_EQ(r, kRgiReady);
  return ctx;
}

// Scores every observation of `data` (which may differ from the levelization data).
inline Scored ScoreAll(LevContext* ctx, MemData& data) {
  Scored s;
  ctx->io->data = data.Handle();
  EXPECT_EQ(zlevseci(ctx, ctx->io->pool, 0), kSeciReady);
  ctx->GetInit(ctx);
  while (ctx->GetNext(ctx) > 0) {
    const int st = zlevrgd(ctx, nullptr, nullptr, nullptr);
    s.status.push_back(st);
    std::vector<double> row;
    if ((st & (kObsExplMissing | kObsUnknownLevel)) == 0) {
      row.assign(static_cast<std::size_t>(ctx->model->nParm), -99.0);
      EXPECT_EQ(zlevrgx(ctx, nullptr, nullptr, row.data()), 0);
    }
    s.rows.push_back(std::move(row));
  }
  return s;
}

inline std::vector<std::string> LevelTexts(const LevClassVar& cv) {
  std::vector<std::string> out;
  for (int l = 0; l < cv.nLevels; ++l) {
    std::string t(cv.levelText[l], static_cast<std::size_t>(cv.fmtLen));
    t.erase(t.find_last_not_of(' ') + 1);
    out.push_back(t);
  }
  return out;
}

// ---- models over EFFECT statements (zlevmod) ----

inline int VarNum(MemData& d, const std::string& name) {
  for (std::size_t k = 0; k < d.cols.size(); ++k)
    if (d.cols[k].name == name) return static_cast<int>(k) + 1;
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

inline LevEffectStmt Stmt(const char* name, int type, const std::vector<std::int32_t>& vars) {
  LevEffectStmt s = DefaultEffectStmt();
  s.name = name;
  s.nameLen = static_cast<std::int32_t>(std::strlen(name));
  s.type = type;
  s.nVars = static_cast<std::int32_t>(vars.size());
  s.vars = vars.data();
  return s;
}

// A model of effects over EFFECT statements, continuous and class variables.
struct SpecModel : LevModelParts {
  // Effect over continuous positions, class positions (crossed), EFFECT statement indexes and
  // nested class positions.
  SpecModel& Effect(std::vector<int> c, std::vector<int> crossed, std::vector<int> stmtRefs,
                    std::vector<int> nested = {}) {
    for (int s : stmtRefs) crossed.push_back(kEftStmtCode - s);
    AddEffect({c.begin(), c.end()}, {crossed.begin(), crossed.end()}, {nested.begin(), nested.end()});
    return *this;
  }
};

inline LevContext* Build(MemHost& host, MemData& data, const SpecModel& sm, bool noIntercept, bool fullRank = true,
                  int* rc = nullptr) {
  host::Pool* pool = host.NewPool();
  auto* m = static_cast<LevModel*>(host::Ops().poolAlloc(pool, sizeof(LevModel), 0x2006));
  m->fmtLenOption = -1;
  if (zlevmod(m, data.Handle(), pool, sm.Spec(), noIntercept ? 1 : 0, fullRank ? 1 : 0) != 0) {
    if (rc != nullptr) *rc = -1;
    return nullptr;
  }
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  const int r = zlevrgi(ctx);
  if (rc != nullptr) *rc = r;
  else EXPECT_EQ(r, kRgiReady);
  return r == kRgiReady ? ctx : nullptr;
}

inline std::vector<std::string> ParmNames(const LevModel& m) {
  std::vector<std::string> out;
  for (int c = 0; c < m.nParm; ++c) out.emplace_back(m.parmName[c]);
  return out;
}

}  // namespace kav::lev::test
