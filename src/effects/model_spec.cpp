// Parse chain to LevEffectSpec records (see model_spec.h).
#include "effects/model_spec.h"

#include <algorithm>

namespace kav::effects {

lev::LevModelSpec ModelDescription::Spec() const {
  lev::LevModelSpec s{};
  s.nCont = static_cast<std::int32_t>(contVars.size());
  s.contVars = contVars.data();
  s.nClass = static_cast<std::int32_t>(classes.size());
  s.classVars = classes.data();
  s.nStmt = static_cast<std::int32_t>(stmts.size());
  s.stmts = stmts.data();
  s.nEffect = static_cast<std::int32_t>(effects.size());
  s.effects = effects.data();
  return s;
}

int zeffModelSpec(EffParse* p, ModelDescription* d) {
  if (p->status != 0) return p->status;
  const auto classPos = [&](int number) {
    for (std::size_t i = 0; i < d->classes.size(); ++i)
      if (d->classes[i].var == number) return static_cast<int>(i);
    return -1;
  };
  const auto contPos = [&](int number) {
    const auto it = std::find(d->contVars.begin(), d->contVars.end(), number);
    if (it != d->contVars.end()) return static_cast<int>(it - d->contVars.begin());
    d->contVars.push_back(number);
    return static_cast<int>(d->contVars.size()) - 1;
  };
  const auto fail = [&](int number, const Effect& e, int var) {
    host::xpmlog(kCatEff, number, e.line, e.column, p->FindVarName(p, var), e.name);
    p->status = std::max(p->status, kEffStop);
  };
  for (const Effect* e : p->lists[kStmtModel]) {
    std::vector<std::int32_t> cont, crossed, nested;
    for (int v : e->crossed) {
      if (v < -1) {
        crossed.push_back(lev::kEftStmtCode - (-v - 2));
      } else if (const int c = classPos(v); c >= 0) {
        crossed.push_back(c);
      } else {
        host::VarDesc vd;
        if (p->data != nullptr && host::xvname(p->data, v, &vd) == 0 && vd.type == 2) {
          fail(kMsgCharNotClass, *e, v);
          continue;
        }
        cont.push_back(contPos(v));
      }
    }
    for (int v : e->cont) cont.push_back(contPos(v));
    for (int v : e->nested) {
      const int c = classPos(v);
      if (c < 0) {
        fail(kMsgNestedNotClass, *e, v);
        continue;
      }
      nested.push_back(c);
    }
    if (!e->nestedByValue.empty()) {
      // Nesting by value has no design columns in this library.
      fail(kMsgNestedNotClass, *e, e->nestedByValue.front());
      continue;
    }
    d->lists.push_back(std::move(cont));
    const auto& c0 = d->lists.back();
    d->lists.push_back(std::move(crossed));
    const auto& c1 = d->lists.back();
    d->lists.push_back(std::move(nested));
    const auto& c2 = d->lists.back();
    d->names.push_back(e->name);
    lev::LevEffectSpec s{};
    s.name = d->names.back().c_str();
    s.nameLen = static_cast<std::int32_t>(d->names.back().size());
    s.nCont = static_cast<std::int32_t>(c0.size());
    s.cont = c0.data();
    s.nCrossed = static_cast<std::int32_t>(c1.size());
    s.crossed = c1.data();
    s.nNested = static_cast<std::int32_t>(c2.size());
    s.nested = c2.data();
    d->effects.push_back(s);
  }
  return p->status;
}

}  // namespace kav::effects
