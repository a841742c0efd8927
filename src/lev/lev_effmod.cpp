// Effect model processing: a model described by the host (continuous and class variables,
// EFFECT statements, effects with member codes) becomes the LevModel records that the
// levelization driver completes. EFFECT statements become effect variables (multimember,
// collection, spline, polynomial, lag) with their controls; an effect that refers to a
// statement producing several effect variables expands into one effect per combination.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/missing.h"

namespace kav::lev {

using detail::Alloc;

namespace {

// Returns an empty view when the statement carries no name, so messages and effect-variable names
// built from it are then empty.
std::string_view StmtName(const LevEffectStmt& st) {
  return st.name != nullptr ? std::string_view(st.name, static_cast<std::size_t>(st.nameLen)) : std::string_view();
}

// Error of an EFFECT statement: message with the statement's position and name; the model's
// highest level rises to `level`.
void StmtError(LevModel* m, const LevEffectStmt& st, int number, int level, std::string_view extra = {}) {
  // The level only rises, never falls. In this code, level 4 cases are corrected and processing
  // goes on, while 1012 and 3000 cases make the caller give up on the statement.
  host::xpmlog(kCatEff, number, st.line, st.column, StmtName(st), extra);
  m->highestLevel = std::max(m->highestLevel, level);
}

// Returns nullptr when there is no data set or the host cannot describe variable `number`.
// Otherwise the descriptor and its name, format and label texts are copied into pool memory, so
// they outlive the stack copy `tmp`.
VarDesc* Describe(host::DataSet* data, host::Pool* pool, int number) {
  VarDesc tmp;
  if (data == nullptr || host::xvname(data, number, &tmp) != 0) return nullptr;
  VarDesc* v = Alloc<VarDesc>(pool, 1);
  *v = tmp;
  v->name = detail::CopyText(pool, tmp.name, static_cast<std::size_t>(tmp.nameLen));
  if (tmp.format != nullptr) v->format = detail::CopyText(pool, tmp.format, static_cast<std::size_t>(tmp.formatLen));
  if (tmp.label != nullptr) v->label = detail::CopyText(pool, tmp.label, static_cast<std::size_t>(tmp.labelLen));
  return v;
}

// Growable copies of the model's variable arrays while statements add members.
struct VarLists {
  // These start as copies of the model's arrays and only grow by push_back. A position handed out
  // for a member therefore stays valid for every later statement.
  std::vector<LevClassVar> cls;
  std::vector<LevContVar> cont;
};

// Linear search by variable number; -1 when the variable is not a class variable yet.
int zlevPosOnClassList(const VarLists& L, int number) {
  for (std::size_t i = 0; i < L.cls.size(); ++i)
    if (L.cls[i].var != nullptr && L.cls[i].var->number == number) return static_cast<int>(i);
  return -1;
}
bool zlevIsOnClassList(const VarLists& L, int number) { return zlevPosOnClassList(L, number) >= 0; }

// fmtLenOption -1 takes the variable's own width, 0 takes 16, and any other value is used as given
// (for example 8 gives 8).
int FmtLenFor(const LevModel* m, const VarDesc* v) {
  if (m->fmtLenOption == -1) return detail::DefaultFmtLen(v);
  if (m->fmtLenOption == 0) return 16;
  return m->fmtLenOption;
}

// A class variable added by a statement takes its parameterization, missing-level and reference
// settings from classDefaults[1..3]. The order stays unset, and the width comes from the model's
// format-length option.
LevClassVar NewClassVar(const LevModel* m, VarDesc* v) {
  LevClassVar cv{};
  cv.var = v;
  cv.order = kOrderUnset;
  cv.param = m->classDefaults[1];
  cv.missingLevel = m->classDefaults[2];
  cv.refLevel = m->classDefaults[3];
  cv.descending = m->descendingDefault;
  cv.fmtLen = FmtLenFor(m, v);
  return cv;
}

// Returns the existing position when the variable is already a class variable. Otherwise it
// appends a new entry built with the model defaults. It returns -1, appending nothing, when the
// variable cannot be described.
int zlevAddToClassList(LevModel* m, VarLists& L, host::DataSet* data, host::Pool* pool, int number) {
  const int at = zlevPosOnClassList(L, number);
  if (at >= 0) return at;
  VarDesc* v = Describe(data, pool, number);
  if (v == nullptr) return -1;
  L.cls.push_back(NewClassVar(m, v));
  return static_cast<int>(L.cls.size()) - 1;
}

// Same lookup-or-append scheme as the class list, for continuous variables; -1 when the variable
// cannot be described.
int zlevAddContVars(VarLists& L, host::DataSet* data, host::Pool* pool, int number) {
  for (std::size_t j = 0; j < L.cont.size(); ++j)
    if (L.cont[j].var != nullptr && L.cont[j].var->number == number) return static_cast<int>(j);
  VarDesc* v = Describe(data, pool, number);
  if (v == nullptr) return -1;
  LevContVar c{};
  c.var = v;
  L.cont.push_back(c);
  return static_cast<int>(L.cont.size()) - 1;
}

// Keeps the first occurrence of each number, in input order: {3, 5, 3} gives {3, 5}. A
// non-positive n gives an empty list.
std::vector<int> zlevEliminateListDups(const std::int32_t* vars, int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k)
    if (std::find(out.begin(), out.end(), vars[k]) == out.end()) out.push_back(vars[k]);
  return out;
}

std::int32_t* IntArray(host::Pool* pool, const std::vector<int>& v) {
  // Reserves at least one element because Alloc returns nullptr for zero. An empty list therefore
  // still yields a usable pointer with a count of 0.
  std::int32_t* a = Alloc<std::int32_t>(pool, std::max<std::size_t>(v.size(), 1));
  std::copy(v.begin(), v.end(), a);
  return a;
}

// The caller receives the length through `len`, paired with the pool copy of the text.
char* NameCopy(host::Pool* pool, const std::string& s, std::int32_t* len) {
  *len = static_cast<std::int32_t>(s.size());
  return detail::CopyText(pool, s.data(), s.size());
}

// Sorted list with at most `degree` + 1 copies of a value; true when something was removed.
bool CutRepeats(std::vector<double>& v, int degree) {
  // Sorting makes equal values adjacent, so a run count decides each copy. With degree 3, the list
  // {2, 1, 1, 1, 1, 1} keeps four 1s and the 2, and returns true.
  std::sort(v.begin(), v.end());
  std::vector<double> out;
  bool cut = false;
  int run = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    // A run restarts at 1 whenever the value differs from its predecessor.
    run = (k > 0 && v[k] == v[k - 1]) ? run + 1 : 1;
    if (run <= degree + 1) out.push_back(v[k]);
    else cut = true;
  }
  v.swap(out);
  return cut;
}

}  // namespace

// The spec never points at the arguments: names and member lists are moved into the parts' own
// storage, and the spec points into that. An empty name leaves the zero-initialized name pointer,
// which zlevmodef treats as unnamed.
void LevModelParts::AddEffect(std::vector<std::int32_t> contPos, std::vector<std::int32_t> crossed,
                              std::vector<std::int32_t> nested, const std::string& name) {
  LevEffectSpec s{};
  if (!name.empty()) {
    names.push_back(name);
    s.name = names.back().c_str();
    s.nameLen = static_cast<std::int32_t>(names.back().size());
  }
  lists.push_back(std::move(contPos));
  s.nCont = static_cast<std::int32_t>(lists.back().size());
  s.cont = lists.back().data();
  lists.push_back(std::move(crossed));
  s.nCrossed = static_cast<std::int32_t>(lists.back().size());
  s.crossed = lists.back().data();
  lists.push_back(std::move(nested));
  s.nNested = static_cast<std::int32_t>(lists.back().size());
  s.nested = lists.back().data();
  effects.push_back(s);
}

// The returned spec holds only counts and pointers into this object's vectors. It copies nothing,
// so it reflects the parts as they are when it is used.
LevModelSpec LevModelParts::Spec() const {
  LevModelSpec s{};
  s.nCont = static_cast<std::int32_t>(cont.size());
  s.contVars = cont.data();
  s.nClass = static_cast<std::int32_t>(classes.size());
  s.classVars = classes.data();
  s.nStmt = static_cast<std::int32_t>(stmts.size());
  s.stmts = stmts.data();
  s.nEffect = static_cast<std::int32_t>(effects.size());
  s.effects = effects.data();
  return s;
}

namespace {

// Gives the option name that a knot-list message shows for the statement's knot method.
const char* KnotListName(const LevEffectStmt& st) {
  switch (st.knotMethod) {
    case kKnotList: return "LIST";
    case kKnotRangeFractions: return "RANGEFRACTIONS";
    case kKnotListWithBoundary: return "LISTWITHBOUNDARY";
    case kKnotPercentiles: return "PERCENTILELIST";
    default: return "KNOTMETHOD";
  }
}

// 174-100, 174-99 and 174-98 on the option values of a SPLINE statement; 1 after an error.
int CheckSplineValues(LevModel* m, const LevEffectStmt& st) {
  // Each failure logs the offending value with the option name, raises the level to 1012 and ends
  // the check at the first problem.
  const auto notFinite = [&](const char* what, double v) {
    host::xpmlog(kCatEff, kMsgKnotNotFinite, st.line, st.column, StmtName(st), what, v);
    m->highestLevel = std::max(m->highestLevel, 1012);
    return 1;
  };
  // Missing means "not given" for the outer knots; a given value must be finite.
  const double lo = st.lowerBoundary, hi = st.upperBoundary;
  // A missing bound means the bound was not given and passes. A given infinite or NaN value fails.
  if (!IsMissing(lo) && !std::isfinite(lo)) return notFinite("LOWERKNOT", lo);
  if (!IsMissing(hi) && !std::isfinite(hi)) return notFinite("UPPERKNOT", hi);
  for (int k = 0; k < st.nList; ++k) {
    if (!std::isfinite(st.list[k])) return notFinite(KnotListName(st), st.list[k]);
  }
  // Order is checked only when both outer knots are given.
  if (!IsMissing(lo) && !IsMissing(hi) && lo > hi) {
    host::xpmlog(kCatEff, kMsgOuterKnotOrder, st.line, st.column, StmtName(st), lo, hi);
    m->highestLevel = std::max(m->highestLevel, 1012);
    return 1;
  }
  // Range fractions must lie in [0, 1]; for example 1.2 fails.
  if (st.knotMethod == kKnotRangeFractions) {
    for (int k = 0; k < st.nList; ++k) {
      if (st.list[k] < 0 || st.list[k] > 1) {
        host::xpmlog(kCatEff, kMsgRangeFraction, st.line, st.column, StmtName(st), st.list[k]);
        m->highestLevel = std::max(m->highestLevel, 1012);
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

// In the returned statement, -1 in degree, knot count, levels and lag marks "not given", and the
// outer knots are missing. Later code picks its own defaults for these.
LevEffectStmt DefaultEffectStmt() {
  LevEffectStmt s{};
  s.degree = -1;
  s.nKnots = -1;
  s.levelFirst = s.levelLast = -1;
  s.lag = -1;
  s.lowerBoundary = s.upperBoundary = MissingValue();
  return s;
}

// The control is stored in *out as soon as it is allocated, so the caller holds it even on
// failure. Returns 1 after an error that stops the statement; warnings correct the control in
// place and return 0.
int zlevParseSpline(LevModel* m, const LevEffectStmt& st, int nMembers, host::Pool* pool, SplineControl** out) {
  SplineControl* sp = Alloc<SplineControl>(pool, 1);
  *out = sp;
  sp->natural = st.natural;
  sp->dataBoundary = st.dataBoundary;
  // Setting aliasMembers forces each member into its own effect variable, just as SPLIT does.
  sp->aliasMembers = (m->flags2 & 0x20) != 0 ? 1 : 0;
  sp->splitMembers = (st.split || sp->aliasMembers) ? 1 : 0;
  // Unset fields get defaults: degree 3 and equally spaced knots. The basis is truncated power for
  // natural splines and B-spline otherwise, unless a basis was given.
  sp->degree = st.degree >= 0 ? st.degree : 3;
  sp->lowerBoundary = st.lowerBoundary;
  sp->upperBoundary = st.upperBoundary;
  sp->knotMethod = static_cast<std::uint8_t>(st.knotMethod != kKnotDefault ? st.knotMethod : kKnotEqual);
  sp->bspline = static_cast<std::uint8_t>(st.basis > 0 ? st.basis : (st.natural ? kBasisTruncatedPower : kBasisBSpline));
  sp->linear = st.noPowers ? kLinearNone : (st.noConstant ? kLinearNoConstant : kLinearFull);
  // 1. Values that no data can make sensible: a knot list or outer knot that is not a finite
  // number, LOWERKNOT= above UPPERKNOT=, a range fraction outside [0, 1] (0 and 1 place knots
  // at the smallest and largest value, where a LIST knot may stand too).
  if (CheckSplineValues(m, st) != 0) return 1;
  // 2.
  if (sp->bspline == kBasisBSpline && sp->natural) {
    // Reached only when a B-spline basis was asked for explicitly, since a natural spline
    // otherwise defaults to truncated power. The request is overridden with a level-4 note.
    StmtError(m, st, kMsgNaturalBspline, 4);
    sp->bspline = kBasisTruncatedPower;
  }
  // 3.
  if (sp->bspline == kBasisTruncatedPower) {
    // A truncated power basis supports no multiscale knots, outer knots, data boundary or boundary
    // list. Each one given is noted and replaced: equal knots, missing bounds, no data boundary,
    // and a plain list.
    if (sp->knotMethod == kKnotMultiscale) {
      StmtError(m, st, kMsgTpfMultiscale, 4);
      sp->knotMethod = kKnotEqual;
    }
    if (!IsMissing(sp->lowerBoundary) || !IsMissing(sp->upperBoundary)) {
      StmtError(m, st, kMsgTpfBoundary, 4);
      sp->lowerBoundary = sp->upperBoundary = MissingValue();
    }
    if (sp->dataBoundary) {
      StmtError(m, st, kMsgTpfDataBoundary, 4);
      sp->dataBoundary = 0;
    }
    if (sp->knotMethod == kKnotListWithBoundary) {
      StmtError(m, st, kMsgSplineBadList, 4);
      sp->knotMethod = kKnotList;
    }
  } else {
    // For the B-spline, explicit outer knots conflict with DATABOUNDARY or a list that already
    // carries its boundary. The explicit outer knots are dropped.
    const bool outer = !IsMissing(sp->lowerBoundary) || !IsMissing(sp->upperBoundary);
    if (outer && (sp->dataBoundary || sp->knotMethod == kKnotListWithBoundary)) {
      StmtError(m, st, sp->dataBoundary ? kMsgBsBoundaryBoth : kMsgBoundaryListAndOuter, 4);
      sp->lowerBoundary = sp->upperBoundary = MissingValue();
    }
  }
  // 4.
  if (sp->natural && sp->degree != 3) {
    // A natural spline is cubic here, so any other degree is noted and reset to 3.
    StmtError(m, st, kMsgNaturalDegree, 4);
    sp->degree = 3;
  }
  // 5.
  const int slots = sp->splitMembers ? 1 : std::max(nMembers, 1);
  sp->nKnots = Alloc<std::int32_t>(pool, static_cast<std::size_t>(slots));
  sp->knots = Alloc<double*>(pool, static_cast<std::size_t>(slots));
  // 6.
  std::vector<double> list(st.list, st.list + std::max(st.nList, 0));
  switch (sp->knotMethod) {
    case kKnotEqual:
      // Equal spacing defaults to 3 knots when no count was given.
      sp->nKnotsRequested = st.nKnots >= 0 ? st.nKnots : 3;
      break;
    case kKnotMultiscale:
      // Scales default to 0 through 7. Every multiscale statement is split per member, and
      // AddSplineVariables gives each scale its own control.
      sp->levelFirst = st.levelFirst >= 0 ? st.levelFirst : 0;
      sp->levelLast = st.levelLast >= 0 ? st.levelLast : 7;
      sp->splitMembers = 1;
      if (sp->levelLast > 20 || sp->levelFirst > 20) {
        // 2^k knots per scale: more than 2^20 knots is not a spline any more.
        StmtError(m, st, 25, 1012, "a MULTISCALE scale above 20");
        return 1;
      }
      // For example, levels 5 to 3 are rejected; 3 to 3 gives a single scale.
      if (sp->levelLast < sp->levelFirst) {
        StmtError(m, st, kMsgMultiscaleLevels, 1012);
        return 1;
      }
      break;
    case kKnotPercentiles:
      // Any kind other than the count kind is treated as a percentile list.
      sp->percentileKind = st.percentileKind == kPercentileCount ? kPercentileCount : kPercentileList;
      if (sp->percentileKind == kPercentileCount) {
        sp->nKnotsRequested = st.nKnots >= 0 ? st.nKnots : 3;
      } else if (list.empty()) {
        // An empty percentile list falls back to 3 knots by count, with a note, and does not fail.
        StmtError(m, st, kMsgPercentileEmpty, 4);
        sp->percentileKind = kPercentileCount;
        sp->nKnotsRequested = 3;
      } else {
        for (double q : list) {
          // Percentiles must lie in [0, 100]; for example 150 fails the statement.
          if (q < 0 || q > 100) {
            StmtError(m, st, kMsgPercentileRange, 1012);
            return 1;
          }
        }
        if (CutRepeats(list, sp->degree)) StmtError(m, st, kMsgKnotRepeatsCut, 4);
        sp->nPercentiles = static_cast<std::int32_t>(list.size());
        sp->percentiles = Alloc<double>(pool, list.size());
        std::copy(list.begin(), list.end(), sp->percentiles);
      }
      break;
    default:  // 3, 4, 6: lists
      // Lists are sorted and thinned to at most degree + 1 copies per value. The knot count is the
      // thinned length.
      if (CutRepeats(list, sp->degree)) StmtError(m, st, kMsgKnotRepeatsCut, 4);
      sp->nKnotsRequested = static_cast<std::int32_t>(list.size());
      sp->knotValList = Alloc<double>(pool, std::max<std::size_t>(list.size(), 1));
      std::copy(list.begin(), list.end(), sp->knotValList);
      // 8.
      if (sp->knotMethod == kKnotListWithBoundary && sp->bspline == kBasisBSpline &&
          static_cast<int>(list.size()) < 2 * sp->degree) {
        // A boundary list for a B-spline must hold at least 2 * degree values, for example 6 at
        // degree 3. The message gets the degree as text.
        StmtError(m, st, kMsgBoundaryTooShort, 1012, std::to_string(sp->degree));
        return 1;
      }
      // 9.
      if (sp->natural) {
        // The list is already sorted by CutRepeats, so comparing neighbours finds every repeated
        // value.
        for (std::size_t k = 1; k < list.size(); ++k) {
          if (list[k] == list[k - 1]) {
            StmtError(m, st, kMsgRcsListRepeat, 1012);
            return 1;
          }
        }
      }
      break;
  }
  return 0;
}

namespace {

// Returns an empty name when the host cannot describe the variable. It serves messages only.
std::string VarName(host::DataSet* data, int number) {
  VarDesc tmp;
  std::string nm;
  if (host::xvname(data, number, &tmp) == 0 && tmp.name != nullptr) nm.assign(tmp.name, static_cast<std::size_t>(tmp.nameLen));
  return nm;
}

// The members of one EFFECT statement as positions in the growing class and continuous lists.
struct StmtMembers {
  // All members are references or borrowed pointers valid for one pass of the statement loop.
  // Resolve fills `cont` and `cls` with list positions and may set options on `base`.
  LevModel* m;
  VarLists& L;
  host::DataSet* data;
  host::Pool* pool;
  const LevEffectStmt& st;
  const std::vector<int>& vars;
  LevEftVar& base;
  std::vector<int> cont, cls;

  // MULTIMEMBER: class members, and one continuous weight per member when weights are given.
  bool Multimember() {
    // Every member is checked, so each non-class member gets its own message before failure is
    // reported.
    bool bad = false;
    for (int v : vars) {
      const int at = zlevPosOnClassList(L, v);
      if (at < 0) {
        StmtError(m, st, kMsgMmNotClass, 1012, VarName(data, v));
        bad = true;
        continue;
      }
      cls.push_back(at);
    }
    // Given weights must match the deduplicated member count one for one; for example 3 members
    // with 2 weights fail.
    if (st.nWeights > 0 && st.nWeights != static_cast<int>(vars.size())) {
      StmtError(m, st, kMsgMmWeights, 1012);
      bad = true;
    }
    // Weights are added only when everything else passed. Weight k then pairs with member k by
    // position in `cont`.
    for (int k = 0; k < st.nWeights && !bad; ++k) cont.push_back(zlevAddContVars(L, data, pool, st.weights[k]));
    base.normalizeWeights = st.normalizeWeights;
    base.allowAllMissing = st.allowAllMissing;
    return !bad;
  }

  // COLLECTION: class members stay class members, the others are continuous.
  bool Collection() {
    for (int v : vars) {
      // A member that is neither a class nor a continuous variable yet becomes continuous.
      if (zlevIsOnClassList(L, v)) cls.push_back(zlevPosOnClassList(L, v));
      else cont.push_back(zlevAddContVars(L, data, pool, v));
    }
    return true;
  }

  // SPLINE and POLYNOMIAL: continuous members only.
  bool Continuous() {
    bool bad = false;
    for (int v : vars) {
      if (zlevIsOnClassList(L, v)) {
        StmtError(m, st, kMsgPolyClass, 1012, VarName(data, v));
        bad = true;
        continue;
      }
      // A variable the host cannot describe fails the statement, but its -1 position is still
      // recorded so that `cont` keeps one entry per member.
      const int at = zlevAddContVars(L, data, pool, v);
      if (at < 0) bad = true;
      cont.push_back(at);
    }
    return !bad;
  }

  // LAG(var / PERIOD=time WITHIN=subjects NLAG=L): every variable is a class variable.
  bool Lag() {
    bool bad = false;
    // Only the first member is the lagged variable, and it must already be a class variable. The
    // missing subject and period checks are reported together before returning.
    if (!zlevIsOnClassList(L, vars[0])) {
      StmtError(m, st, kMsgLagNotClass, 1012);
      bad = true;
    }
    if (st.nSubjects <= 0) {
      StmtError(m, st, kMsgLagNoSubject, 1012);
      bad = true;
    }
    if (st.timeVar <= 0) {
      StmtError(m, st, kMsgLagNoTime, 1012);
      bad = true;
    }
    if (bad) return false;
    // Subject and period variables are classification variables of the term: they join
    // the class list when new.
    std::vector<int> subj;
    // Subject positions stop at the first variable that cannot be added. The period variable is
    // then skipped and reported as missing.
    for (int k = 0; k < st.nSubjects && !bad; ++k) {
      subj.push_back(zlevAddToClassList(m, L, data, pool, st.subjects[k]));
      bad |= subj.back() < 0;
    }
    const int timePos = bad ? -1 : zlevAddToClassList(m, L, data, pool, st.timeVar);
    if (timePos < 0) {
      StmtError(m, st, kMsgLagNoTime, 1012);
      bad = true;
    }
    LagControl* lc = Alloc<LagControl>(pool, 1);
    // The lag defaults to 1 when not given or below 1.
    lc->lag = st.lag >= 1 ? st.lag : 1;
    lc->nSubjectVars = static_cast<std::int32_t>(subj.size());
    lc->subjectVars = IntArray(pool, subj);
    lc->timeVar = timePos;
    // The position is looked up after subject and period variables were appended. Appending never
    // moves existing entries, so it is the lagged variable's final position.
    lc->laggedVar = zlevPosOnClassList(L, vars[0]);
    lc->switchVar = -1;
    lc->current = -1;
    base.lag = lc;
    cls.push_back(lc->laggedVar);
    return !bad;
  }

  bool Resolve() {
    // Dispatches on the statement type; an unknown type fails the statement with level 1012.
    switch (st.type) {
      case kEftMultimember: return Multimember();
      case kEftCollection: return Collection();
      case kEftSpline:
      case kEftPolynomial: return Continuous();
      case kEftLag: return Lag();
      default:
        StmtError(m, st, kMsgBadEffectOption, 1012);
        return false;
    }
  }
};

// Columns of one spline effect variable, from the knots requested (before data): a restricted
// cubic spline K - 2 (+1 with x, +2 with the constant), a B-spline K + degree + 1, a truncated
// power basis K + degree + 1 less the polynomial part or the constant it leaves out. A
// restricted cubic spline with fewer than 3 knots is noted and counted as having 2.
int SplineColumns(const LevEffectStmt& st, const SplineControl& sp) {
  // K is the number of knots known before data. The equal and percentile-count methods use the
  // requested count. Multiscale uses 2^levelFirst, for example levelFirst 2 gives 4. A percentile
  // list uses its length, and the other lists use their thinned length.
  const int K = sp.knotMethod == kKnotEqual || (sp.knotMethod == kKnotPercentiles && sp.percentileKind == kPercentileCount)
                    ? sp.nKnotsRequested
                    : sp.knotMethod == kKnotMultiscale ? (1 << sp.levelFirst)
                    : sp.knotMethod == kKnotPercentiles ? sp.nPercentiles
                                                        : sp.nKnotsRequested;
  int cols;
  if (sp.natural) {
    int k = K;
    if (k < 3) {
      host::xpmlog(kCatEff, kMsgRcsTwoKnots, st.line, st.column, StmtName(st));
      k = 2;
    }
    // The natural spline gives k columns in all: k - 2 spline terms plus x and the constant. For
    // example, 5 knots give 5, 4 without the constant and 3 without powers. Two knots with no
    // powers give 0, which the caller rejects.
    cols = k - 2 + 2;
    if (sp.linear == kLinearNone) cols -= 2;
    else if (sp.linear == kLinearNoConstant) cols -= 1;
  } else if (sp.bspline == kBasisBSpline) {
    // For example, 3 knots at degree 3 give 7 columns.
    cols = K + sp.degree + 1;
  } else {
    cols = K + sp.degree + 1;
    // Without powers, the degree + 1 polynomial columns go: 3 knots at degree 3 give 7, then 3.
    // Without the constant only one column goes, giving 6.
    if (sp.linear == kLinearNone) cols -= sp.degree + 1;
    else if (sp.linear == kLinearNoConstant) cols -= 1;
  }
  return cols;
}

// The effect variables of a spline statement: one, or one per member (SPLIT), times one per
// scale (MULTISCALE), each with its own control and name (s_1, s_S3, s_2_S3). Returns how many.
int AddSplineVariables(host::Pool* pool, const LevEffectStmt& st, SplineControl* sp, const LevEftVar& base,
                       const std::vector<int>& cont, std::vector<LevEftVar>& evs) {
  // Variables come in the order member-major, scale-minor. With statement s, two split members and
  // scales 3 to 4, the order is s_1_S3, s_1_S4, s_2_S3, s_2_S4, so four variables.
  const bool split = sp->splitMembers != 0;
  const bool multiscale = sp->knotMethod == kKnotMultiscale;
  const int levels = multiscale ? sp->levelLast - sp->levelFirst + 1 : 1;
  const int nMem = split ? static_cast<int>(cont.size()) : 1;
  int made = 0;
  for (int j = 0; j < nMem; ++j) {
    for (int lv = 0; lv < levels; ++lv) {
      LevEftVar ev = base;
      SplineControl* c = sp;
      // Without split or multiscale, the single variable shares `sp` and the base name and
      // members. Otherwise each copy gets its own control with one-slot knot arrays, so knots
      // found from data for one copy do not overwrite another's.
      if (split || multiscale) {
        c = Alloc<SplineControl>(pool, 1);
        *c = *sp;
        c->nKnots = Alloc<std::int32_t>(pool, 1);
        c->knots = Alloc<double*>(pool, 1);
        if (multiscale) {
          c->multiLevel = Alloc<std::int32_t>(pool, 1);
          *c->multiLevel = sp->levelFirst + lv;
        }
        std::string nm(StmtName(st));
        // Suffixes appear only when there is more than one member or more than one scale. A split
        // statement with one member keeps the plain name.
        if (nMem > 1) nm += "_" + std::to_string(j + 1);
        if (levels > 1) nm += "_S" + std::to_string(sp->levelFirst + lv);
        ev.name = NameCopy(pool, nm, &ev.nameLen);
        ev.nContMembers = split ? 1 : static_cast<std::int32_t>(cont.size());
        // A split copy holds just its own member; an unsplit multiscale copy shares the base
        // member list.
        ev.contMembers = split ? IntArray(pool, {cont[static_cast<std::size_t>(j)]}) : base.contMembers;
      }
      ev.spline = c;
      evs.push_back(ev);
      ++made;
    }
  }
  return made;
}

// The grown variable lists and the effect variables back into the model; class variables get
// their offsets in the formatted-value buffer again.
void StoreVariables(LevModel* m, host::Pool* pool, const VarLists& L, const std::vector<LevEftVar>& evs) {
  // Statements may have appended class variables, so every offset and the sum and maximum widths
  // are recomputed in list order. For example, widths 8, 12 and 16 give offsets 0, 8 and 20, a sum
  // of 36 and a maximum of 16.
  m->nClass = static_cast<std::int32_t>(L.cls.size());
  m->classVars = Alloc<LevClassVar>(pool, L.cls.size());
  std::copy(L.cls.begin(), L.cls.end(), m->classVars);
  m->sumFmtLen = 0;
  m->maxFmtLen = 0;
  for (int i = 0; i < m->nClass; ++i) {
    m->classVars[i].offset = m->sumFmtLen;
    m->sumFmtLen += m->classVars[i].fmtLen;
    m->maxFmtLen = std::max(m->maxFmtLen, m->classVars[i].fmtLen);
  }
  m->nCont = static_cast<std::int32_t>(L.cont.size());
  // An empty list leaves a null array, since Alloc returns nullptr for zero.
  m->contVars = Alloc<LevContVar>(pool, L.cont.size());
  std::copy(L.cont.begin(), L.cont.end(), m->contVars);
  m->nEftVar = static_cast<std::int32_t>(evs.size());
  m->eftVars = Alloc<LevEftVar>(pool, evs.size());
  std::copy(evs.begin(), evs.end(), m->eftVars);
}

}  // namespace

int zlevProcessEffectStatements(LevModel* m, host::DataSet* data, host::Pool* pool, const LevModelSpec& spec,
                                std::int32_t* map) {
  // Effect variables already in the model come first, so each statement's variables are numbered
  // after them.
  VarLists L;
  L.cls.assign(m->classVars, m->classVars + m->nClass);
  L.cont.assign(m->contVars, m->contVars + m->nCont);
  std::vector<LevEftVar> evs(m->eftVars, m->eftVars + m->nEftVar);
  int rc = 0;
  for (int s = 0; s < spec.nStmt; ++s) {
    const LevEffectStmt& st = spec.stmts[s];
    // map[2s] is the index of the statement's first effect variable and map[2s+1] its count. The
    // count stays 0 when the statement fails, so effects referring to it expand to nothing.
    map[2 * s] = static_cast<std::int32_t>(evs.size());
    map[2 * s + 1] = 0;
    const std::vector<int> vars = zlevEliminateListDups(st.vars, st.nVars);
    if (vars.empty()) {
      // Duplicates are removed first, so a statement listing only duplicates of one variable still
      // has one member.
      StmtError(m, st, kMsgNoVariables, 3000);
      rc = 1;
      continue;
    }
    // The base carries the fields shared by every effect variable the statement yields. The
    // members resolved below fill in its member lists.
    LevEftVar base{};
    base.name = NameCopy(pool, std::string(StmtName(st)), &base.nameLen);
    base.primaryName = base.name;
    base.primaryNameLen = base.nameLen;
    base.type = st.type;
    base.aliasOf = -1;
    base.setUpFromData = 1;
    StmtMembers mem{m, L, data, pool, st, vars, base, {}, {}};
    // After a failure the loop still goes on, so every statement's errors are logged. The lists
    // grown so far are stored either way.
    if (!mem.Resolve()) {
      rc = 1;
      continue;
    }
    base.nContMembers = static_cast<std::int32_t>(mem.cont.size());
    base.contMembers = IntArray(pool, mem.cont);
    base.nClassMembers = static_cast<std::int32_t>(mem.cls.size());
    base.classMembers = IntArray(pool, mem.cls);
    if (st.type == kEftPolynomial) {
      PolyControl* pc = Alloc<PolyControl>(pool, 1);
      // Polynomial degree defaults to 1 when not given or below 1.
      pc->degree = st.degree >= 1 ? st.degree : 1;
      pc->standardize = st.standardize;
      base.poly = pc;
    }
    // Every statement type except spline yields exactly one effect variable.
    if (st.type != kEftSpline) {
      evs.push_back(base);
      map[2 * s + 1] = 1;
      continue;
    }
    SplineControl* sp = nullptr;
    if (zlevParseSpline(m, st, static_cast<int>(mem.cont.size()), pool, &sp) != 0) {
      rc = 1;
      continue;
    }
    // Rejects a spline whose knots and options leave no column, for example a natural spline with
    // no powers and fewer than 3 knots.
    if (SplineColumns(st, *sp) < 1) {
      StmtError(m, st, kMsgSplineNoCols, 1012);
      rc = 1;
      continue;
    }
    map[2 * s + 1] = AddSplineVariables(pool, st, sp, base, mem.cont, evs);
  }
  // Runs even after errors, so the model holds every list position handed out so far.
  StoreVariables(m, pool, L, evs);
  return rc;
}

std::string zlevMakeEffectName(const LevModel* m, const LevEffect* ef) {
  // A variable without a descriptor or name contributes an empty text.
  const auto varName = [](const VarDesc* v) {
    return v != nullptr && v->name != nullptr ? std::string(v->name, static_cast<std::size_t>(v->nameLen)) : std::string();
  };
  std::string s;
  // Members join with '*', in the order continuous, effect variables, crossed class. The trailing
  // '*' is then either replaced by the opening parenthesis of the nested part or dropped.
  for (int k = 0; k < ef->nContIn; ++k) s += varName(m->contVars[ef->contList[k]].var) + "*";
  for (int k = 0; k < ef->nEftIn; ++k) {
    const LevEftVar& ev = m->eftVars[ef->eftList[k]];
    s += std::string(ev.name, static_cast<std::size_t>(ev.nameLen)) + "*";
  }
  for (int k = 0; k < ef->nCrossed; ++k) s += varName(m->classVars[ef->crossedList[k]].var) + "*";
  if (ef->nNested > 0) {
    // For example, continuous x, crossed a and nested b give "x*a(b)". Only nested b gives "(b)".
    if (!s.empty()) s.back() = '(';
    else s = "(";
    for (int k = 0; k < ef->nNested; ++k) s += (k ? "*" : "") + varName(m->classVars[ef->nestedList[k]].var);
    s += ")";
  } else if (!s.empty()) {
    s.pop_back();
  }
  if (s.empty()) s = "Intercept";
  // The name is cut to the model's limit, 20 when unset, so names can collide after cutting.
  const int limit = m->nameLimit > 0 ? m->nameLimit : 20;
  if (static_cast<int>(s.size()) > limit) s.resize(static_cast<std::size_t>(limit));
  return s;
}

int zlevmodef(LevModel* m, host::Pool* pool, const LevModelSpec& spec, const std::int32_t* map, int noIntercept,
              int fullRank) {
  struct Built {
    std::vector<int> cont, crossed, nested, eft;
    std::string name;
  };
  std::vector<Built> out;
  bool haveIntercept = false;
  for (int e = 0; e < spec.nEffect; ++e) {
    const LevEffectSpec& es = spec.effects[e];
    Built b;
    b.cont.assign(es.cont, es.cont + es.nCont);
    std::vector<int> stmts;  // EFFECT statements referred to
    for (int k = 0; k < es.nCrossed; ++k) {
      const int c = es.crossed[k];
      // Crossed codes at or below kEftStmtCode refer to EFFECT statements: kEftStmtCode itself is
      // statement 0, and kEftStmtCode - 2 is statement 2. The other codes are class-list
      // positions.
      if (c <= kEftStmtCode) stmts.push_back(kEftStmtCode - c);
      else b.crossed.push_back(c);
    }
    b.nested.assign(es.nested, es.nested + es.nNested);
    if (es.name != nullptr) b.name.assign(es.name, static_cast<std::size_t>(es.nameLen));
    std::string upper = b.name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An effect with no members at all is the intercept, and later ones are dropped. An effect
    // named INTERCEPT (any case) that has members keeps them and is only renamed.
    const bool isIntercept = b.cont.empty() && b.crossed.empty() && b.nested.empty() && stmts.empty();
    if (upper == "INTERCEPT" || isIntercept) {
      b.name = "Intercept";
      if (isIntercept) {
        if (haveIntercept) continue;
        haveIntercept = true;
      }
    }
    // Expansion: copy j takes, for its i-th statement member, the statement's first effect
    // variable plus digit i of j in the mixed radix of the members' counts (last fastest).
    std::int64_t count = 1;
    // The product of the referred statements' counts. A statement with count 0 makes count 0, and
    // that effect yields no copies. An effect without statement references yields one copy.
    for (int s : stmts) count *= std::max(map[2 * s + 1], 0);
    for (std::int64_t j = 0; j < count; ++j) {
      Built c = b;
      if (count > 1) c.name.clear();  // expanded copies are named from their members
      std::int64_t rest = j;
      std::vector<int> eft(stmts.size());
      // With counts 2 and 3, j = 4 gives digit 1 for the last statement (4 % 3) and then digit 1
      // for the first (1 % 2). The copy takes the first variable + 1 of each statement. The
      // divisor is never 0, because count is positive only when every count is.
      for (std::size_t i = stmts.size(); i-- > 0;) {
        const int n = map[2 * stmts[i] + 1];
        eft[i] = map[2 * stmts[i]] + static_cast<int>(rest % n);
        rest /= n;
      }
      c.eft = eft;
      out.push_back(std::move(c));
    }
  }
  // Without 0x40 an intercept is effect 0.
  if (noIntercept) m->flags = static_cast<std::uint8_t>(m->flags | kNoIntercept);
  else m->flags = static_cast<std::uint8_t>(m->flags & ~kNoIntercept);
  if (fullRank) m->flags = static_cast<std::uint8_t>(m->flags | kFullRank);
  else m->flags = static_cast<std::uint8_t>(m->flags & ~kFullRank);
  std::vector<Built> ordered;
  for (auto& b : out) {
    // The single intercept moves to the front; with noIntercept it is removed.
    const bool icpt = b.cont.empty() && b.crossed.empty() && b.nested.empty() && b.eft.empty();
    if (icpt && noIntercept) continue;
    if (icpt) ordered.insert(ordered.begin(), std::move(b));
    else ordered.push_back(std::move(b));
  }
  // Unless suppressed, an intercept is guaranteed first by inserting an unnamed one when no effect
  // without members leads.
  if (!noIntercept && (ordered.empty() || !ordered.front().cont.empty() || !ordered.front().crossed.empty() ||
                       !ordered.front().nested.empty() || !ordered.front().eft.empty())) {
    Built icpt;
    icpt.name = "Intercept";
    ordered.insert(ordered.begin(), std::move(icpt));
  }
  m->nEffect = static_cast<std::int32_t>(ordered.size());
  m->effects = Alloc<LevEffect>(pool, ordered.size());
  std::vector<std::string> used;  // names so far, upper case: names stay unique after cutting
  const auto upper = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  for (std::size_t e = 0; e < ordered.size(); ++e) {
    const Built& b = ordered[e];
    LevEffect& ef = m->effects[e];
    ef.nContIn = static_cast<std::int32_t>(b.cont.size());
    ef.contList = IntArray(pool, b.cont);
    std::vector<int> cls = b.crossed;
    cls.insert(cls.end(), b.nested.begin(), b.nested.end());
    ef.crossedList = IntArray(pool, cls);
    ef.nCrossed = static_cast<std::int32_t>(b.crossed.size());
    // Crossed and nested positions share one pool array, and the nested part starts right after
    // the crossed ones.
    ef.nestedList = ef.crossedList + b.crossed.size();
    ef.nNested = static_cast<std::int32_t>(b.nested.size());
    ef.nClassIn = ef.nCrossed + ef.nNested;
    ef.nEftIn = static_cast<std::int32_t>(b.eft.size());
    ef.eftList = IntArray(pool, b.eft);
    // Unnamed effects (expanded copies) are named from their members; a given name stays. A
    // repeated name gets the counter 2, 3, ... within the name limit.
    std::string name = !b.name.empty() ? b.name : zlevMakeEffectName(m, &ef);
    const int limit = m->nameLimit > 0 ? m->nameLimit : 20;
    // Comparison ignores case. A taken name gets counters 2, 3, ... appended after cutting the
    // base so the result fits the limit. With limit 20 and a 20-character base, the second copy
    // becomes its first 19 characters plus "2".
    for (int k = 2; std::find(used.begin(), used.end(), upper(name)) != used.end(); ++k) {
      const std::string digits = std::to_string(k);
      const std::string base = !b.name.empty() ? b.name : zlevMakeEffectName(m, &ef);
      name = base.substr(0, std::min(base.size(), static_cast<std::size_t>(std::max(limit - static_cast<int>(digits.size()), 1)))) + digits;
    }
    used.push_back(upper(name));
    ef.name = NameCopy(pool, name, &ef.nameLen);
  }
  // One value record is allocated per effect, in the final order.
  m->effVal = Alloc<LevEffVal>(pool, ordered.size());
  return 0;
}

int zlevmod(LevModel* m, host::DataSet* data, host::Pool* pool, const LevModelSpec& spec, int noIntercept,
            int fullRank) {
  // 1.
  if (m->nameLimit <= 0) m->nameLimit = 20;
  // The class defaults are set before the class list is built, because NewClassVar reads them for
  // each class variable.
  m->highestLevel = 0;
  m->classDefaults[0] = kOrderFormatted;
  m->classDefaults[1] = 0;
  m->classDefaults[2] = 0;
  m->classDefaults[3] = kRefLast;
  m->descendingDefault = 0;
  if (m->defaultOrder == 0) m->defaultOrder = kOrderFormatted;
  // 2.
  if (spec.nCont >= 0) {
    m->nCont = spec.nCont;
    m->contVars = Alloc<LevContVar>(pool, static_cast<std::size_t>(spec.nCont));
    for (int j = 0; j < spec.nCont; ++j) {
      m->contVars[j].var = Describe(data, pool, spec.contVars[j]);
      if (m->contVars[j].var == nullptr) return 1;
    }
  }
  // 3.
  if (spec.nClass >= 0) {
    m->nClass = spec.nClass;
    m->classVars = Alloc<LevClassVar>(pool, static_cast<std::size_t>(spec.nClass));
    m->sumFmtLen = m->maxFmtLen = 0;
    for (int i = 0; i < spec.nClass; ++i) {
      const LevClassRequest& rq = spec.classVars[i];
      VarDesc* v = Describe(data, pool, rq.var);
      if (v == nullptr) return 1;
      LevClassVar cv = NewClassVar(m, v);
      // Request fields override the defaults only when set: order non-zero, parameterization
      // non-negative, reference non-zero. Descending and missing-level handling are taken from the
      // request as given.
      if (rq.order != 0) cv.order = rq.order;
      if (rq.param >= 0) cv.param = rq.param;
      if (rq.ref != 0) cv.refLevel = rq.ref;
      if (rq.ref == kRefText && rq.refText != nullptr) {
        cv.refText = detail::CopyText(pool, rq.refText, static_cast<std::size_t>(rq.refTextLen));
        cv.refTextLen = rq.refTextLen;
      }
      cv.descending = rq.descending;
      cv.missingLevel = rq.missingLevel;
      // Offsets are running sums of the widths, as in StoreVariables.
      cv.offset = m->sumFmtLen;
      m->sumFmtLen += cv.fmtLen;
      m->maxFmtLen = std::max(m->maxFmtLen, cv.fmtLen);
      m->classVars[i] = cv;
    }
  }
  // 4.
  std::vector<std::int32_t> map(2 * static_cast<std::size_t>(std::max({spec.nStmt, m->nEftVar, 1})), 0);
  // With no statements and no rebuild, the map stays all zero, so any effect naming a statement
  // expands to nothing.
  if (!m->skipEffectStatements && spec.nStmt > 0) {
    if (zlevProcessEffectStatements(m, data, pool, spec, map.data()) != 0) return 1;
  } else if (m->skipEffectStatements) {
    // No statement is read again: an effect-statement code names the model's own effect
    // variable of that index (a model rebuilt from some of its effects keeps its terms).
    for (std::int32_t v = 0; v < m->nEftVar; ++v) {
      map[2 * static_cast<std::size_t>(v)] = v;
      map[2 * static_cast<std::size_t>(v) + 1] = 1;
    }
  }
  // 5.
  return zlevmodef(m, pool, spec, map.data(), noIntercept, fullRank);
}

}  // namespace kav::lev
