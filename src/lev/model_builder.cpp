// Model description to LevModel records: resolves variable names through the host, reads
// effect texts by the statement language's effect-list grammar, places the intercept, and fills the class, continuous, effect-variable and
// effect records the way the effect-model processing would.
#include "lev/model_builder.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lev/lev_internal.h"
#include "runtime/language/parser.h"

namespace kav::lev {

using detail::Alloc;

namespace {

// Compares case-insensitively, checking the lengths first, so "Age" matches "AGE" but not "Ages";
// each byte goes through unsigned char before std::tolower so that bytes above 127 are valid
// arguments.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

// Linear search that returns the index of the first case-insensitive match, or -1. If a list holds
// the same name twice, the later entry is never found.
template <typename T, typename Name>
int FindByName(const std::vector<T>& list, std::string_view name, Name nameOf) {
  for (std::size_t k = 0; k < list.size(); ++k)
    if (SameName(nameOf(list[k]), name)) return static_cast<int>(k);
  return -1;
}

// The crossed and nested names of one effect text, by the statement language's effect-list
// grammar. A model built here has no bar lists, orders or labels: those are errors.
bool ParseEffect(std::string_view text, std::vector<std::string>& crossed, std::vector<std::string>& nested,
                 std::string& error) {
  // Builds the message from the effect text and returns false, so each check below can end with
  // `return fail(...)`.
  const auto fail = [&](const std::string& what) {
    error = "effect '" + std::string(text) + "': " + what;
    return false;
  };
  std::vector<runtime::EffectTerm> terms;
  try {
    terms = runtime::ParseEffectList(text);
  } catch (const runtime::SyntaxError& e) {
    // A syntax error is reported either as falling at the end of the text or at the offending
    // token with its column, after what the grammar expected there.
    const std::string where = e.atEnd ? "at its end" : "at '" + e.token + "' (position " + std::to_string(e.pos.column) + ")";
    return fail(e.expected + " " + where);
  }
  // Exactly one term is accepted. Both an empty text and a list of several effects are rejected.
  if (terms.size() != 1) return fail(terms.empty() ? "no effect is written" : "one effect is expected, not a list");
  const runtime::EffectTerm& term = terms.front();
  if (term.IsBarList() || term.order) return fail("a bar list cannot be given here");
  // Each factor's name joins the crossed list. The names nested within any factor are appended to
  // one shared nested list, in the order they are read.
  for (const runtime::EffectFactor& f : term.members.front().factors) {
    if (f.label) return fail("a label cannot be given here");
    crossed.push_back(f.name.text);
    for (const runtime::EffectToken& n : f.nested) nested.push_back(n.text);
  }
  return true;
}

}  // namespace

// No duplicate check is made here. ClassIndex resolves a repeated name to its first declaration.
ModelBuilder& ModelBuilder::Class(std::string_view name, ClassSpec spec) {
  classes_.push_back({std::string(name), std::move(spec)});
  return *this;
}

ModelBuilder& ModelBuilder::Continuous(std::string_view name) {
  conts_.emplace_back(name);
  return *this;
}

// The text is parsed at once, and a bad one is still stored with an empty crossed list. Only the
// first error is kept in error_, and Build returns nullptr while error_ is set.
ModelBuilder& ModelBuilder::Effect(std::string_view text) {
  EffectDecl d;
  d.text = std::string(text);
  std::string error;
  if (!ParseEffect(text, d.crossed, d.nested, error)) {
    d.crossed.clear();
    if (error_.empty()) error_ = error;  // the first bad text is the one reported
  }
  effects_.push_back(std::move(d));
  return *this;
}

// Only the declaration is stored here. Member kinds and the weight count are checked in
// ResolveEffectVariables.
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

// The description with every name resolved to its index: continuous variables (those named
// only in effects appended), the members of each effect variable, and the effects in order.
struct ModelBuilder::Plan {
  // cont indexes plan.conts, crossed and nested index classes_, and eft indexes eftVars_.
  struct Resolved {
    std::vector<int> cont, crossed, nested, eft;
    std::string name;
  };
  std::vector<std::string> conts;
  std::vector<std::vector<int>> eftClass, eftCont;
  std::vector<Resolved> effects;
};

int ModelBuilder::ClassIndex(std::string_view name) const {
  return FindByName(classes_, name, [](const ClassDecl& c) -> std::string_view { return c.name; });
}

// An unknown name is appended, so continuous variables first named by effects receive indices
// after the declared ones. For example, with conts_ = {x} and effect "z*x", z gets 1 and x keeps
// 0.
int ModelBuilder::ContIndex(Plan& plan, std::string_view name) {
  int k = FindByName(plan.conts, name, [](const std::string& s) -> std::string_view { return s; });
  if (k < 0) {
    plan.conts.emplace_back(name);
    k = static_cast<int>(plan.conts.size()) - 1;
  }
  return k;
}

// Host variable description, copied into the pool.
bool ModelBuilder::Describe(host::Pool* pool, const std::string& name, VarDesc** out) {
  // Fails when the host lookup returns nonzero or gives a variable number of 0 or less. Unlike
  // Effect, this overwrites error_.
  const auto& ops = host::Ops();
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
  // The host's description is copied into pool memory. The name text is always given its own copy;
  // the format and label only when present.
  VarDesc* v = Alloc<VarDesc>(pool, 1);
  *v = tmp;
  v->name = detail::CopyText(pool, tmp.name, static_cast<std::size_t>(tmp.nameLen));
  if (tmp.format != nullptr) v->format = detail::CopyText(pool, tmp.format, static_cast<std::size_t>(tmp.formatLen));
  if (tmp.label != nullptr) v->label = detail::CopyText(pool, tmp.label, static_cast<std::size_t>(tmp.labelLen));
  *out = v;
  return true;
}

// Members of the effect variables: class members by class index, the others (and multimember
// weights) as continuous variables.
bool ModelBuilder::ResolveEffectVariables(Plan& plan) {
  // One class list and one continuous list per effect variable, in declaration order, so index v
  // matches eftVars_[v].
  plan.eftClass.assign(eftVars_.size(), {});
  plan.eftCont.assign(eftVars_.size(), {});
  for (std::size_t v = 0; v < eftVars_.size(); ++v) {
    const EftDecl& d = eftVars_[v];
    if (d.members.empty()) {
      error_ = "effect variable '" + d.name + "' has no members";
      return false;
    }
    // A member that names a class variable is always taken as a class member. Otherwise a
    // multimember fails, and any other type treats the name as a continuous variable.
    for (const auto& mname : d.members) {
      const int c = ClassIndex(mname);
      if (c >= 0) plan.eftClass[v].push_back(c);
      else if (d.type == kEftMultimember) {
        error_ = "multimember member '" + mname + "' of '" + d.name + "' is not a class variable";
        return false;
      } else plan.eftCont[v].push_back(ContIndex(plan, mname));
    }
    // Weights are optional, but when given there must be one per member. Because multimember
    // members must all be classes, its continuous list ends up holding only the weights, in member
    // order.
    if (d.type == kEftMultimember) {
      if (!d.weights.empty() && d.weights.size() != d.members.size()) {
        error_ = "multimember '" + d.name + "' needs one weight per member";
        return false;
      }
      for (const auto& w : d.weights) plan.eftCont[v].push_back(ContIndex(plan, w));
    }
  }
  return true;
}

// The effects with the intercept placed first (unless NoIntercept), each named by its
// continuous, effect-variable and crossed class members joined by '*', nesting in parentheses.
bool ModelBuilder::ResolveEffects(Plan& plan) {
  const auto eftIndex = [&](std::string_view n) {
    return FindByName(eftVars_, n, [](const EftDecl& e) -> std::string_view { return e.name; });
  };
  // With an intercept, it is placed first, and any written "Intercept" effect is skipped. With
  // NoIntercept, a written "Intercept" is kept at its own position.
  if (!noIntercept_) plan.effects.push_back({{}, {}, {}, {}, "Intercept"});
  for (const auto& d : effects_) {
    if (SameName(d.text, "Intercept")) {
      if (!noIntercept_) continue;
      plan.effects.push_back({{}, {}, {}, {}, "Intercept"});
      continue;
    }
    Plan::Resolved r;
    // Resolution order is class, then effect variable, then continuous. A name shared by a class
    // and an effect variable therefore resolves to the class, and any other unknown name becomes a
    // new continuous variable.
    for (const auto& n : d.crossed) {
      if (const int c = ClassIndex(n); c >= 0) r.crossed.push_back(c);
      else if (const int v = eftIndex(n); v >= 0) r.eft.push_back(v);
      else r.cont.push_back(ContIndex(plan, n));
    }
    for (const auto& n : d.nested) {
      const int c = ClassIndex(n);
      if (c < 0) {
        error_ = "effect '" + d.text + "': '" + n + "' is nested on but is not a class variable";
        return false;
      }
      r.nested.push_back(c);
    }
    // For example, continuous x, crossed class a and nested classes b and c give "x*a*", then the
    // last '*' becomes '(', giving "x*a(b*c)". Without nesting, the trailing '*' is dropped.
    std::string name;
    for (int k : r.cont) name += plan.conts[static_cast<std::size_t>(k)] + "*";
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
    // Truncated to 20 characters, the same limit that Build stores in nameLimit.
    if (name.size() > 20) name.resize(20);
    r.name = name;
    plan.effects.push_back(std::move(r));
  }
  return true;
}

bool ModelBuilder::FillClassVars(LevModel* m, host::Pool* pool) {
  // Format lengths are laid end to end. For lengths 8 and 12, the offsets are 0 and 8, sumFmtLen
  // is 20 and maxFmtLen is 12.
  m->nClass = static_cast<std::int32_t>(classes_.size());
  m->classVars = Alloc<LevClassVar>(pool, classes_.size());
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const ClassDecl& d = classes_[i];
    LevClassVar& cv = m->classVars[i];
    if (!Describe(pool, d.name, &cv.var)) return false;
    // A zero order in the spec means "not given" and is stored as kOrderUnset.
    cv.order = d.spec.order != 0 ? d.spec.order : static_cast<char>(kOrderUnset);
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
    // A negative fmtLen in the spec asks for the default length derived from the host description.
    cv.fmtLen = d.spec.fmtLen >= 0 ? d.spec.fmtLen : detail::DefaultFmtLen(cv.var);
    cv.offset = m->sumFmtLen;
    m->sumFmtLen += cv.fmtLen;
    m->maxFmtLen = std::max(m->maxFmtLen, cv.fmtLen);
  }
  return true;
}

bool ModelBuilder::FillContVars(LevModel* m, host::Pool* pool, const Plan& plan) {
  // Every continuous variable, including multimember weights and names introduced by effects, must
  // be numeric in the data set.
  m->nCont = static_cast<std::int32_t>(plan.conts.size());
  m->contVars = Alloc<LevContVar>(pool, plan.conts.size());
  for (std::size_t j = 0; j < plan.conts.size(); ++j) {
    if (!Describe(pool, plan.conts[j], &m->contVars[j].var)) return false;
    if (m->contVars[j].var->type != kVarNumeric) {
      error_ = "character variable '" + plan.conts[j] + "' must be a class variable to appear in an effect";
      return false;
    }
  }
  return true;
}

namespace {

// Copies the indices into pool memory as 32-bit integers.
std::int32_t* IntArray(host::Pool* pool, const std::vector<int>& v) {
  std::int32_t* a = Alloc<std::int32_t>(pool, v.size());
  for (std::size_t k = 0; k < v.size(); ++k) a[k] = v[k];
  return a;
}

}  // namespace

// primaryName starts out equal to name, and aliasOf is -1, so no record here is an alias.
void ModelBuilder::FillEftVars(LevModel* m, host::Pool* pool, const Plan& plan) const {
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
    ev.nClassMembers = static_cast<std::int32_t>(plan.eftClass[v].size());
    ev.classMembers = IntArray(pool, plan.eftClass[v]);
    ev.nContMembers = static_cast<std::int32_t>(plan.eftCont[v].size());
    ev.contMembers = IntArray(pool, plan.eftCont[v]);
  }
}

// Effect records: crossed class members followed by the nested ones in one array.
void ModelBuilder::FillEffects(LevModel* m, host::Pool* pool, const Plan& plan) {
  // Crossed and nested class indices share one array. For crossed {2} and nested {0,1}, the array
  // is {2,0,1}, crossedList points at its start and nestedList at element 1.
  const auto& effects = plan.effects;
  m->nEffect = static_cast<std::int32_t>(effects.size());
  m->effects = Alloc<LevEffect>(pool, effects.size());
  for (std::size_t e = 0; e < effects.size(); ++e) {
    const Plan::Resolved& r = effects[e];
    LevEffect& ef = m->effects[e];
    ef.name = detail::CopyText(pool, r.name.data(), r.name.size());
    ef.nameLen = static_cast<std::int32_t>(r.name.size());
    ef.nContIn = static_cast<std::int32_t>(r.cont.size());
    ef.contList = IntArray(pool, r.cont);
    std::vector<int> cls = r.crossed;
    cls.insert(cls.end(), r.nested.begin(), r.nested.end());
    std::int32_t* both = IntArray(pool, cls);
    ef.nCrossed = static_cast<std::int32_t>(r.crossed.size());
    ef.crossedList = both;
    ef.nNested = static_cast<std::int32_t>(r.nested.size());
    // The nested pointer is derived only when IntArray returned an array.
    ef.nestedList = both != nullptr ? both + r.crossed.size() : nullptr;
    ef.nClassIn = ef.nCrossed + ef.nNested;
    ef.nEftIn = static_cast<std::int32_t>(r.eft.size());
    ef.eftList = IntArray(pool, r.eft);
  }
  // One value record per effect, parallel to m->effects.
  m->effVal = Alloc<LevEffVal>(pool, effects.size());
}

// Names are resolved before anything is allocated for the model. Classes are described before
// continuous variables, so a class lookup error is the one reported, and a nullptr return leaves
// the reason in error_.
LevModel* ModelBuilder::Build(host::Pool* pool) {
  if (!error_.empty()) return nullptr;
  Plan plan;
  // Seeding with the declared continuous variables gives them indices 0 onward, ahead of any that
  // effects introduce.
  plan.conts = conts_;
  if (!ResolveEffectVariables(plan) || !ResolveEffects(plan)) return nullptr;

  LevModel* m = Alloc<LevModel>(pool, 1);
  // Standardization is on by default: kNoStandardize is set only when standardize_ is false.
  m->flags = static_cast<std::uint8_t>((fullRank_ ? kFullRank : 0) | (standardize_ ? 0 : kNoStandardize) |
                                       (noIntercept_ ? kNoIntercept : 0) | extraFlags_);
  m->flags2 = keepMissing_ ? kKeepMissing : 0;
  m->defaultOrder = defaultOrder_;
  m->fmtLenOption = -1;
  m->nameLimit = 20;
  m->classDefaults[0] = kOrderFormatted;
  m->classDefaults[1] = 0;
  m->classDefaults[2] = 0;
  m->classDefaults[3] = kRefLast;

  if (!FillClassVars(m, pool) || !FillContVars(m, pool, plan)) return nullptr;
  FillEftVars(m, pool, plan);
  FillEffects(m, pool, plan);
  if (!freq_.empty() && !Describe(pool, freq_, &m->freqVar)) return nullptr;
  return m;
}

// Only the I/O record's data set and pool and the model are filled in here. Every other field
// keeps whatever Alloc left there.
LevContext* NewContext(host::Pool* pool, host::DataSet* data, LevModel* model) {
  LevContext* ctx = Alloc<LevContext>(pool, 1);
  ctx->io = Alloc<LevIo>(pool, 1);
  ctx->io->data = data;
  ctx->io->pool = pool;
  ctx->model = model;
  return ctx;
}

}  // namespace kav::lev
