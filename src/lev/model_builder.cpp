// Model description to LevModel records: resolves variable names through the host, parses
// effect texts, places the intercept, and fills the class, continuous, effect-variable and
// effect records the way the effect-model processing would.
#include "lev/model_builder.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lev/lev_internal.h"

namespace kav::lev {

using detail::Alloc;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

template <typename T, typename Name>
int FindByName(const std::vector<T>& list, std::string_view name, Name nameOf) {
  for (std::size_t k = 0; k < list.size(); ++k)
    if (SameName(nameOf(list[k]), name)) return static_cast<int>(k);
  return -1;
}

// Tokens of an effect text: names, '*', '(', ')'.
bool ParseEffect(std::string_view text, std::vector<std::string>& crossed, std::vector<std::string>& nested,
                 std::string& error) {
  std::size_t k = 0;
  bool inNest = false, closed = false, expectName = true;
  const auto fail = [&](const std::string& what) {
    error = "effect '" + std::string(text) + "': " + what + " at position " + std::to_string(k + 1);
    return false;
  };
  while (k < text.size()) {
    const char c = text[k];
    if (std::isspace(static_cast<unsigned char>(c))) { ++k; continue; }
    if (closed) return fail("unexpected text after ')'");
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      if (!expectName && !inNest) return fail("expected '*' or '('");
      std::size_t e = k;
      while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
      (inNest ? nested : crossed).emplace_back(text.substr(k, e - k));
      k = e;
      expectName = false;
      continue;
    }
    if (c == '*') {
      if (expectName) return fail("expected a variable name");
      expectName = true;
    } else if (c == '(') {
      if (inNest || crossed.empty() || expectName) return fail("unexpected '('");
      inNest = true;
      expectName = true;
    } else if (c == ')') {
      if (!inNest || nested.empty()) return fail("unexpected ')'");
      inNest = false;
      closed = true;
    } else {
      return fail(std::string("unexpected character '") + c + "'");
    }
    ++k;
  }
  if (inNest) return fail("missing ')'");
  if (crossed.empty() || (expectName && !closed)) return fail("expected a variable name");
  return true;
}

}  // namespace

ModelBuilder& ModelBuilder::Class(std::string_view name, ClassSpec spec) {
  classes_.push_back({std::string(name), std::move(spec)});
  return *this;
}

ModelBuilder& ModelBuilder::Continuous(std::string_view name) {
  conts_.emplace_back(name);
  return *this;
}

ModelBuilder& ModelBuilder::Effect(std::string_view text) {
  EffectDecl d;
  d.text = std::string(text);
  if (!ParseEffect(text, d.crossed, d.nested, error_)) d.crossed.clear();
  effects_.push_back(std::move(d));
  return *this;
}

ModelBuilder& ModelBuilder::Multimember(std::string_view name, std::vector<std::string> members,
                                        std::vector<std::string> weights, bool normalize,
                                        bool allowAllMissing) {
  eftVars_.push_back({std::string(name), kEftMultimember, std::move(members), std::move(weights), normalize,
                      allowAllMissing});
  return *this;
}

ModelBuilder& ModelBuilder::Collection(std::string_view name, std::vector<std::string> members) {
  eftVars_.push_back({std::string(name), kEftCollection, std::move(members), {}, false, false});
  return *this;
}

LevModel* ModelBuilder::Build(host::Pool* pool) {
  if (!error_.empty()) return nullptr;
  const auto& ops = host::Ops();

  // Host variable descriptions, copied into the pool.
  const auto describe = [&](const std::string& name, VarDesc** out) -> bool {
    int num = 0;
    if (ops.varFind(data_, name.data(), static_cast<int>(name.size()), &num) != 0 || num <= 0) {
      error_ = "variable '" + name + "' is not in the data set";
      return false;
    }
    VarDesc tmp;
    if (ops.varInfo(data_, num, &tmp) != 0) {
      error_ = "variable '" + name + "' cannot be described by the host";
      return false;
    }
    VarDesc* v = Alloc<VarDesc>(pool, 1);
    *v = tmp;
    v->name = detail::CopyText(pool, tmp.name, static_cast<std::size_t>(tmp.nameLen));
    if (tmp.format != nullptr) v->format = detail::CopyText(pool, tmp.format, static_cast<std::size_t>(tmp.formatLen));
    if (tmp.label != nullptr) v->label = detail::CopyText(pool, tmp.label, static_cast<std::size_t>(tmp.labelLen));
    *out = v;
    return true;
  };

  std::vector<std::string> conts = conts_;
  const auto classIndex = [&](std::string_view n) { return FindByName(classes_, n, [](const ClassDecl& c) -> std::string_view { return c.name; }); };
  const auto eftIndex = [&](std::string_view n) { return FindByName(eftVars_, n, [](const EftDecl& e) -> std::string_view { return e.name; }); };
  const auto contIndex = [&](std::string_view n) -> int {
    int k = FindByName(conts, n, [](const std::string& s) -> std::string_view { return s; });
    if (k < 0) {
      conts.emplace_back(n);
      k = static_cast<int>(conts.size()) - 1;
    }
    return k;
  };

  // Effect variable members.
  std::vector<std::vector<int>> eftClass(eftVars_.size()), eftCont(eftVars_.size());
  for (std::size_t v = 0; v < eftVars_.size(); ++v) {
    const EftDecl& d = eftVars_[v];
    if (d.members.empty()) {
      error_ = "effect variable '" + d.name + "' has no members";
      return nullptr;
    }
    for (const auto& mname : d.members) {
      const int c = classIndex(mname);
      if (c >= 0) eftClass[v].push_back(c);
      else if (d.type == kEftMultimember) {
        error_ = "multimember member '" + mname + "' of '" + d.name + "' is not a class variable";
        return nullptr;
      } else eftCont[v].push_back(contIndex(mname));
    }
    if (d.type == kEftMultimember) {
      if (!d.weights.empty() && d.weights.size() != d.members.size()) {
        error_ = "multimember '" + d.name + "' needs one weight per member";
        return nullptr;
      }
      for (const auto& w : d.weights) eftCont[v].push_back(contIndex(w));
    }
  }

  // Effects.
  struct Resolved {
    std::vector<int> cont, crossed, nested, eft;
    std::string name;
  };
  std::vector<Resolved> effects;
  if (!noIntercept_) effects.push_back({{}, {}, {}, {}, "Intercept"});
  for (const auto& d : effects_) {
    if (SameName(d.text, "Intercept")) {
      if (!noIntercept_) continue;
      effects.push_back({{}, {}, {}, {}, "Intercept"});
      continue;
    }
    Resolved r;
    for (const auto& n : d.crossed) {
      if (const int c = classIndex(n); c >= 0) r.crossed.push_back(c);
      else if (const int v = eftIndex(n); v >= 0) r.eft.push_back(v);
      else r.cont.push_back(contIndex(n));
    }
    for (const auto& n : d.nested) {
      const int c = classIndex(n);
      if (c < 0) {
        error_ = "effect '" + d.text + "': '" + n + "' is nested on but is not a class variable";
        return nullptr;
      }
      r.nested.push_back(c);
    }
    // Name: continuous, effect variables, crossed class members joined by '*', nesting in
    // parentheses.
    std::string name;
    for (int k : r.cont) name += conts[static_cast<std::size_t>(k)] + "*";
    for (int k : r.eft) name += eftVars_[static_cast<std::size_t>(k)].name + "*";
    for (int k : r.crossed) name += classes_[static_cast<std::size_t>(k)].name + "*";
    if (!r.nested.empty()) {
      if (!name.empty()) name.back() = '(';
      for (std::size_t k = 0; k < r.nested.size(); ++k)
        name += (k ? "*" : "") + classes_[static_cast<std::size_t>(r.nested[k])].name;
      name += ")";
    } else if (!name.empty()) {
      name.pop_back();
    }
    if (name.size() > 20) name.resize(20);
    r.name = name;
    effects.push_back(std::move(r));
  }

  // Records.
  LevModel* m = Alloc<LevModel>(pool, 1);
  m->flags = static_cast<std::uint8_t>((fullRank_ ? kFullRank : 0) | (standardize_ ? 0 : kNoStandardize) |
                                       (noIntercept_ ? kNoIntercept : 0) | extraFlags_);
  m->flags2 = keepMissing_ ? kKeepMissing : 0;
  m->defaultOrder = defaultOrder_;
  m->fmtLenOption = -1;
  m->nameLimit = 20;
  m->classDefaults[0] = 'M';
  m->classDefaults[1] = 0;
  m->classDefaults[2] = 0;
  m->classDefaults[3] = kRefLast;

  m->nClass = static_cast<std::int32_t>(classes_.size());
  m->classVars = Alloc<LevClassVar>(pool, classes_.size());
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const ClassDecl& d = classes_[i];
    LevClassVar& cv = m->classVars[i];
    if (!describe(d.name, &cv.var)) return nullptr;
    cv.order = d.spec.order != 0 ? d.spec.order : 'U';
    cv.param = d.spec.param;
    cv.missingLevel = d.spec.missingLevel ? 1 : 0;
    cv.descending = d.spec.descending ? 1 : 0;
    cv.keepOrder = d.spec.keepOrder ? 1 : 0;
    // A 0-based index 0 is the first level; the record keeps 0 for "not set".
    cv.refLevel = d.spec.ref == 0 ? kRefFirst : d.spec.ref;
    if (d.spec.ref == kRefText) {
      cv.refText = detail::CopyText(pool, d.spec.refText.data(), d.spec.refText.size());
      cv.refTextLen = static_cast<std::int32_t>(d.spec.refText.size());
    }
    cv.fmtLen = d.spec.fmtLen >= 0 ? d.spec.fmtLen : detail::DefaultFmtLen(cv.var);
    cv.offset = m->sumFmtLen;
    m->sumFmtLen += cv.fmtLen;
    m->maxFmtLen = std::max(m->maxFmtLen, cv.fmtLen);
  }

  m->nCont = static_cast<std::int32_t>(conts.size());
  m->contVars = Alloc<LevContVar>(pool, conts.size());
  for (std::size_t j = 0; j < conts.size(); ++j) {
    if (!describe(conts[j], &m->contVars[j].var)) return nullptr;
    if (m->contVars[j].var->type != 1) {
      error_ = "character variable '" + conts[j] + "' must be a class variable to appear in an effect";
      return nullptr;
    }
  }

  const auto intArray = [&](const std::vector<int>& v) {
    std::int32_t* a = Alloc<std::int32_t>(pool, v.size());
    for (std::size_t k = 0; k < v.size(); ++k) a[k] = v[k];
    return a;
  };

  m->nEftVar = static_cast<std::int32_t>(eftVars_.size());
  m->eftVars = Alloc<LevEftVar>(pool, eftVars_.size());
  for (std::size_t v = 0; v < eftVars_.size(); ++v) {
    LevEftVar& ev = m->eftVars[v];
    const EftDecl& d = eftVars_[v];
    ev.name = detail::CopyText(pool, d.name.data(), d.name.size());
    ev.nameLen = static_cast<std::int32_t>(d.name.size());
    ev.primaryName = ev.name;
    ev.primaryNameLen = ev.nameLen;
    ev.type = d.type;
    ev.aliasOf = -1;
    ev.normalizeWeights = d.normalize ? 1 : 0;
    ev.allowAllMissing = d.allowAllMissing ? 1 : 0;
    ev.nClassMembers = static_cast<std::int32_t>(eftClass[v].size());
    ev.classMembers = intArray(eftClass[v]);
    ev.nContMembers = static_cast<std::int32_t>(eftCont[v].size());
    ev.contMembers = intArray(eftCont[v]);
  }

  m->nEffect = static_cast<std::int32_t>(effects.size());
  m->effects = Alloc<LevEffect>(pool, effects.size());
  for (std::size_t e = 0; e < effects.size(); ++e) {
    const Resolved& r = effects[e];
    LevEffect& ef = m->effects[e];
    ef.name = detail::CopyText(pool, r.name.data(), r.name.size());
    ef.nameLen = static_cast<std::int32_t>(r.name.size());
    ef.nContIn = static_cast<std::int32_t>(r.cont.size());
    ef.contList = intArray(r.cont);
    std::vector<int> cls = r.crossed;
    cls.insert(cls.end(), r.nested.begin(), r.nested.end());
    std::int32_t* both = intArray(cls);
    ef.nCrossed = static_cast<std::int32_t>(r.crossed.size());
    ef.crossedList = both;
    ef.nNested = static_cast<std::int32_t>(r.nested.size());
    ef.nestedList = both != nullptr ? both + r.crossed.size() : nullptr;
    ef.nClassIn = ef.nCrossed + ef.nNested;
    ef.nEftIn = static_cast<std::int32_t>(r.eft.size());
    ef.eftList = intArray(r.eft);
  }
  m->effVal = Alloc<LevEffVal>(pool, effects.size());

  if (!freq_.empty() && !describe(freq_, &m->freqVar)) return nullptr;
  return m;
}

LevContext* NewContext(host::Pool* pool, host::DataSet* data, LevModel* model) {
  LevContext* ctx = Alloc<LevContext>(pool, 1);
  ctx->io = Alloc<LevIo>(pool, 1);
  ctx->io->data = data;
  ctx->io->pool = pool;
  ctx->model = model;
  return ctx;
}

}  // namespace kav::lev
