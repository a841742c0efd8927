// Parse chain to LevEffectSpec records (see model_spec.h).
#include "effects/model_spec.h"

#include <algorithm>

namespace kav::effects {

// Only the MODEL statement's list is read. Each variable becomes an index into d: CLASS members a
// position in d->classes, and all others a position in d->cont, which is appended on first use.
int zeffModelSpec(EffParse* p, ModelDescription* d) {
  if (p->status != kEffRunning) return p->status;
  const auto classPos = [&](int number) {
    for (std::size_t i = 0; i < d->classes.size(); ++i)
      if (d->classes[i].var == number) return static_cast<int>(i);
    return -1;
  };
  const auto contPos = [&](int number) {
    const auto it = std::find(d->cont.begin(), d->cont.end(), number);
    if (it != d->cont.end()) return static_cast<int>(it - d->cont.begin());
    d->cont.push_back(number);
    return static_cast<int>(d->cont.size()) - 1;
  };
  // Logs the message with the effect's position. The status is raised to at least kEffStop and
  // never lowered, and the loop goes on so later effects are still checked.
  const auto fail = [&](int number, const Effect& e, int var) {
    host::xpmlog(kCatEff, number, e.line, e.column, p->FindVarName(p, var), e.name);
    p->status = std::max(p->status, kEffStop);
  };
  for (const Effect* e : p->lists[kStmtModel]) {
    std::vector<std::int32_t> cont, crossed, nested;
    for (int v : e->crossed) {
      // A constructed effect numbered -n-2 has name index n. For example, -3 gives index 1, stored
      // as lev::kEftStmtCode - 1.
      if (v < -1) {
        crossed.push_back(lev::kEftStmtCode - (-v - 2));
      } else if (const int c = classPos(v); c >= 0) {
        crossed.push_back(c);
      } else {
        host::VarDesc vd;
        // When the variable's description cannot be read, it is taken as continuous.
        if (p->data != nullptr && host::xvname(p->data, v, &vd) == 0 && vd.type == lev::kVarCharacter) {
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
    // Any nested-by-value member drops the whole effect after its message.
    if (!e->nestedByValue.empty()) {
      // Nesting by value has no design columns in this library.
      fail(kMsgNestedNotClass, *e, e->nestedByValue.front());
      continue;
    }
    d->AddEffect(std::move(cont), std::move(crossed), std::move(nested), e->name);
  }
  return p->status;
}

}  // namespace kav::effects
