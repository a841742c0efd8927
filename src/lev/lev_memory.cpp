// The memory a levelized model needs, stated before it is allocated: its parameter names and
// labels, level and column tables and effect-variable buffers, plus the design rows and p x p
// matrices its caller plans to hold; the check against OPTIONS MEMLIMIT= that zlevrgi makes
// once the columns are counted and before names or rows are built.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "lev/lev.h"
#include "lev/lev_internal.h"

namespace kav::lev {

namespace {

// One small block from a host pool: the block rounded to 16 bytes with its malloc header, and
// the pool's record of it (a hash node and its bucket).
constexpr double kPoolBlock = 40;
double PoolBytes(double n) { return 16.0 * std::ceil((n + 8.0) / 16.0) + kPoolBlock; }

// A longest effect label (parameter labels are cut to 256 characters) and parameter name.
constexpr double kLabelCap = 256;

std::string_view VarNameOf(const VarDesc* v) {
  return v != nullptr && v->name != nullptr ? std::string_view(v->name, static_cast<std::size_t>(v->nameLen)) : std::string_view();
}

// The label of one column of effect e: its members' names and level texts, " * " between them.
double LabelLength(const LevModel* m, const LevEffect& ef) {
  double len = 0;
  int members = 0;
  for (int k = 0; k < ef.nContIn; ++k, ++members) len += static_cast<double>(VarNameOf(m->contVars[ef.contList[k]].var).size());
  const auto classPart = [&](int i) {
    const LevClassVar& cv = m->classVars[i];
    len += static_cast<double>(VarNameOf(cv.var).size()) + 1 + std::max(cv.fmtLen, 1);
    ++members;
  };
  for (int k = 0; k < ef.nCrossed; ++k) classPart(ef.crossedList[k]);
  for (int k = 0; k < ef.nNested; ++k) classPart(ef.nestedList[k]);
  for (int k = 0; k < ef.nEftIn; ++k, ++members) len += ef.nameLen + 12.0;  // name, level number
  len += 3.0 * std::max(members - 1, 0);
  return std::min(std::max(len, 9.0), kLabelCap);  // "Intercept" at least
}

}  // namespace

LevMemoryNeed zlevMemoryNeed(const LevModel* m, const std::int64_t* columns, const LevMemoryPlan* plan) {
  LevMemoryNeed need{};
  need.largestEffect = -1;
  // Levels of the class variables: formatted and sorted texts, the sorted index, raw values.
  for (int i = 0; i < m->nClass; ++i) {
    const LevClassVar& cv = m->classVars[i];
    need.tableBytes += static_cast<double>(cv.nLevels) *
                       (2.0 * PoolBytes(std::max(cv.fmtLen, 1) + 1.0) + 8 + 8 + 4 + sizeof(LevelValue) + cv.maxRawLen);
  }
  // Effect variables: knots and one row of columns each.
  for (int v = 0; v < m->nEftVar; ++v) {
    const LevEftVar& ev = m->eftVars[v];
    double knots = 0;
    if (ev.spline != nullptr) knots = ev.spline->totalKnots;
    need.tableBytes += 8.0 * (knots + std::max(ev.bufLen, 0));
  }
  // Per column: the name and label (pool blocks and their pointers), the unique-name index (a
  // tree node with its key), and the level of each member (column levels and all levels).
  for (int e = 0; e < m->nEffect; ++e) {
    const LevEffect& ef = m->effects[e];
    const auto c = static_cast<double>(columns[e]);
    const double width = ef.nClassIn + ef.nEftIn;
    const double perColumn = 16 + PoolBytes(kMaxNameLen + 1) + PoolBytes(LabelLength(m, ef) + 1) + 80 + 48 + 8 * width;
    need.tableBytes += c * perColumn;
    need.columns = std::min(need.columns + columns[e], std::int64_t{1} << 62);
    if (need.largestEffect < 0 || columns[e] > need.largestColumns) {
      need.largestEffect = e;
      need.largestColumns = columns[e];
    }
  }
  if (plan != nullptr) {
    const auto p = static_cast<double>(need.columns);
    need.planBytes = static_cast<double>(plan->rows) * (8.0 * p * plan->rowCopies + plan->rowBytes) +
                     plan->squareCopies * 8.0 * p * p;
  }
  return need;
}

namespace detail {

int CheckModelMemory(LevContext* ctx, const std::int64_t* columns) {
  LevModel* m = ctx->model;
  const LevMemoryNeed need = zlevMemoryNeed(m, columns, ctx->memoryPlan);
  std::string_view effect;
  if (need.largestEffect >= 0) {
    const LevEffect& ef = m->effects[need.largestEffect];
    effect = std::string_view(ef.name != nullptr ? ef.name : "", ef.name != nullptr ? static_cast<std::size_t>(ef.nameLen) : 0);
  }
  const auto cols = static_cast<long long>(need.columns);
  const auto largest = static_cast<long long>(need.largestColumns);
  // Column indexes of a model are 32-bit.
  if (need.columns > INT32_MAX) {
    host::xpmlog(kCatLev, kMsgTooManyColumns, cols, largest, effect, static_cast<long long>(INT32_MAX));
    m->highestLevel = std::max(m->highestLevel, 1012);
    return 1;
  }
  const auto& ops = host::Ops();
  const int limitMb = ops.optionInt != nullptr ? ops.optionInt("MEMLIMIT") : 0;
  if (limitMb <= 0) return 0;  // no limit known
  const double limit = static_cast<double>(limitMb) * 1048576.0;
  const double total = need.tableBytes + need.planBytes;
  if (total <= limit) return 0;
  const auto mb = static_cast<long long>(std::ceil(total / 1048576.0));
  if (ctx->memoryPlan != nullptr && need.planBytes > 0) {
    host::xpmlog(kCatLev, kMsgDesignTooLarge, cols, largest, effect, static_cast<long long>(ctx->memoryPlan->rows), mb,
                 static_cast<long long>(limitMb));
  } else {
    host::xpmlog(kCatLev, kMsgTablesTooLarge, cols, largest, effect, mb, static_cast<long long>(limitMb));
  }
  m->highestLevel = std::max(m->highestLevel, 1012);
  return 1;
}

}  // namespace detail

}  // namespace kav::lev
