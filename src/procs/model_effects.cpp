// CLASS, EFFECT and MODEL statements to the levelization's model description (see
// model_effects.h): effect lists through the effect-list parser, EFFECT statement options into
// their option blocks, CLASS options into class requests.
#include "procs/model_effects.h"

#include <algorithm>
#include <cmath>

#include "effects/model_spec.h"
#include "numeric/missing.h"

namespace kav::procs {

namespace {

using effects::EffToken;
using runtime::OptionItem;
using runtime::OptionValue;

constexpr int kMsgBadOption = lev::kMsgBadEffectOption;

// Collects what the CLASS and EFFECT statements give into the description `d`. The lists it
// returns live in `d`'s own storage, and the statement records keep pointers to them, so `d` must
// outlive every use of `d.Spec()`. `status` keeps the worst error severity seen.
struct StmtBuilder {
  host::DataSet* data;
  effects::ModelDescription* d;
  int status = 0;

  // Logs the message with the token's line and column, then raises `status` to at least kEffStop.
  // It never lowers a worse status.
  void Error(int number, const runtime::SourcePos& pos, std::string_view a, std::string_view b = {}) {
    host::xpmlog(effects::kCatEff, number, pos.line, pos.column, a, b);
    status = std::max(status, effects::kEffStop);
  }
  // A nonzero return from xvfind counts as an unknown variable, and so does a variable number of 0
  // or less. Either way the message is logged and 0 is returned, so callers keep only results
  // above 0.
  int Var(const std::string& name, const runtime::SourcePos& pos) {
    int num = 0;
    if (host::xvfind(data, name.data(), static_cast<int>(name.size()), &num) != 0 || num <= 0) {
      Error(effects::kMsgUnknownVar, pos, name);
      return 0;
    }
    return num;
  }
  // Names of a variable list: Flag items, name literals, or the values of a list.
  std::vector<std::int32_t>& Vars(const std::vector<OptionValue>& vals) {
    // Each call appends a fresh list to `d->stmtVars`, so every option gets separate storage.
    // Unknown names and values that are not words or name literals are logged and dropped, so the
    // result can be shorter than `vals`, even empty.
    d->stmtVars.emplace_back();
    for (const OptionValue& v : vals) {
      if (v.kind == OptionValue::Kind::Word || v.kind == OptionValue::Kind::NameLiteral) {
        if (const int n = Var(v.text, v.pos); n > 0) d->stmtVars.back().push_back(n);
      } else {
        Error(effects::kMsgUnknownVar, v.pos, v.text);
      }
    }
    return d->stmtVars.back();
  }
  // Same scheme for numeric lists in `d->stmtLists`. A value that is not a number is logged and
  // skipped, so the list keeps only the numbers.
  std::vector<double>& Numbers(const OptionItem& it, const std::string& stmt) {
    d->stmtLists.emplace_back();
    for (const OptionValue& v : it.ListValues()) {
      if (v.kind != OptionValue::Kind::Number) Error(kMsgBadOption, v.pos, stmt, "a number is expected: " + v.text);
      else d->stmtLists.back().push_back(v.number);
    }
    return d->stmtLists.back();
  }
  // The value must be a number, at least `lo`, and whole. For example, DEGREE=2.5 or DEGREE=-1
  // with lo 0 is logged and returns -1. Callers store that -1 into the statement field as it is.
  int Int(const OptionItem& it, const std::string& stmt, int lo) {
    if (!it.value || it.value->kind != OptionValue::Kind::Number || it.value->number < lo ||
        it.value->number != std::floor(it.value->number)) {
      Error(kMsgBadOption, it.pos, stmt, it.name + "= needs a whole number");
      return -1;
    }
    return static_cast<int>(it.value->number);
  }
};

// The effect types of EFFECT statements: the constructor the statement parser gives (upper
// case, aliases resolved) and the levelization's effect-variable type.
struct EffectTypeRow {
  std::string_view constructor;
  lev::EftVarType type;
};
// Constructors are compared exactly, so they must arrive upper case with aliases resolved. A
// statement of any other type gets type 0.
constexpr EffectTypeRow kEffectTypes[] = {
    {"SPLINE", lev::kEftSpline},
    {"POLYNOMIAL", lev::kEftPolynomial},
    {"COLLECTION", lev::kEftCollection},
    {"MULTIMEMBER", lev::kEftMultimember},
    {"LAG", lev::kEftLag},
};

// 0 for a constructor without a row: zlevmod then refuses the statement (174-25).
std::int32_t EffectType(const std::string& constructor) {
  for (const EffectTypeRow& row : kEffectTypes)
    if (row.constructor == constructor) return row.type;
  return 0;
}

// Fills one effect statement from the parse tree. A Flag argument is taken as a variable name, and
// a valued argument contributes its value. Any other argument form is an error. Options are then
// read according to `st.type`; under type 0 every option is refused through `bad`.
void ReadEffectStmt(StmtBuilder& sb, const runtime::EffectStatement& es, lev::LevEffectStmt& st) {
  const std::string name = es.name.text;
  st.line = es.name.pos.line;
  st.column = es.name.pos.column;
  std::vector<OptionValue> vars;
  for (const OptionItem& a : es.args) {
    if (a.form == OptionItem::Form::Flag) {
      OptionValue v;
      v.kind = OptionValue::Kind::Word;
      v.text = a.name;
      v.pos = a.pos;
      vars.push_back(v);
    } else if (a.form == OptionItem::Form::Value && a.value) {
      vars.push_back(*a.value);
    } else {
      sb.Error(kMsgBadOption, a.pos, name, "a variable is expected: " + a.name);
    }
  }
  const auto& v = sb.Vars(vars);
  st.nVars = static_cast<std::int32_t>(v.size());
  // `st.vars` points into the list just appended to `d->stmtVars`.
  st.vars = v.data();
  const std::string& c = es.constructor;
  st.type = EffectType(c);
  for (const OptionItem& o : es.options) {
    const auto bad = [&] { sb.Error(kMsgBadOption, o.pos, name, o.name + " is not an option of " + c); };
    // The upper-case value text, or empty when the option has no value. The BASIS and KNOTMETHOD
    // choices are compared against it.
    const std::string word = o.value ? o.value->upper : std::string();
    if (st.type == lev::kEftSpline) {
      if (o.Is("NATURALCUBIC")) st.natural = 1;
      else if (o.Is("DATABOUNDARY")) st.dataBoundary = 1;
      else if (o.Is("SPLIT") || o.Is("SEPARATE")) st.split = 1;
      else if (o.Is("DEGREE")) st.degree = sb.Int(o, name, 0);
      else if (o.Is("LOWERKNOT") && o.value && o.value->kind == OptionValue::Kind::Number) st.lowerBoundary = o.value->number;
      else if (o.Is("UPPERKNOT") && o.value && o.value->kind == OptionValue::Kind::Number) st.upperBoundary = o.value->number;
      else if (o.Is("BASIS") && (word == "BSPLINE")) st.basis = lev::kBasisBSpline;
      else if (o.Is("BASIS") && word == "TPF") {
        st.basis = lev::kBasisTruncatedPower;
        for (const OptionItem& f : o.items) {
          if (f.Is("NOINT")) st.noConstant = 1;
          else if (f.Is("NOPOWERS")) st.noPowers = 1;
          else sb.Error(kMsgBadOption, f.pos, name, f.name + " is not a TPF option");
        }
      } else if (o.Is("KNOTMETHOD") && o.value) {
        // With no sub-items the count is -1 and no message is logged. Otherwise there must be
        // exactly one sub-item, a whole number from 0 to 10000. A sub-item of 5 gives 5, while 2.5
        // or 10001 is logged and gives -1.
        const auto count = [&]() {
          if (o.items.empty()) return -1;
          const auto vals = o.items.front().value;
          if (o.items.size() != 1 || !vals || vals->kind != OptionValue::Kind::Number || vals->number < 0 ||
              vals->number > 10000 || vals->number != std::floor(vals->number)) {
            sb.Error(kMsgBadOption, o.pos, name, "the number of knots must be a whole number from 0 to 10000");
            return -1;
          }
          return static_cast<int>(vals->number);
        };
        // The option's list values become `st.list`, which points into `d->stmtLists`.
        const auto list = [&]() {
          const auto& l = sb.Numbers(o, name);
          st.nList = static_cast<std::int32_t>(l.size());
          st.list = l.data();
        };
        if (word == "EQUAL") { st.knotMethod = lev::kKnotEqual; st.nKnots = count(); }
        else if (word == "LIST") { st.knotMethod = lev::kKnotList; list(); }
        else if (word == "RANGEFRACTIONS") { st.knotMethod = lev::kKnotRangeFractions; list(); }
        else if (word == "LISTWITHBOUNDARY") { st.knotMethod = lev::kKnotListWithBoundary; list(); }
        else if (word == "PERCENTILES") { st.knotMethod = lev::kKnotPercentiles; st.percentileKind = lev::kPercentileCount; st.nKnots = count(); }
        else if (word == "PERCENTILELIST") { st.knotMethod = lev::kKnotPercentiles; st.percentileKind = lev::kPercentileList; list(); }
        else if (word == "MULTISCALE") {
          st.knotMethod = lev::kKnotMultiscale;
          for (const OptionItem& f : o.items) {
            if (f.Is("STARTSCALE")) st.levelFirst = sb.Int(f, name, 0);
            else if (f.Is("ENDSCALE")) st.levelLast = sb.Int(f, name, 0);
            else sb.Error(kMsgBadOption, f.pos, name, f.name + " is not a MULTISCALE option");
          }
        } else bad();
      } else bad();
    } else if (st.type == lev::kEftPolynomial) {
      // For a polynomial, DEGREE must be at least 1. STANDARDIZE with no value is the same as
      // CENTERSCALE (3), and NONE gives 0.
      if (o.Is("DEGREE")) st.degree = sb.Int(o, name, 1);
      else if (o.Is("STANDARDIZE") && !o.value) st.standardize = 3;
      else if (o.Is("STANDARDIZE") && word == "CENTER") st.standardize = 1;
      else if (o.Is("STANDARDIZE") && word == "SCALE") st.standardize = 2;
      else if (o.Is("STANDARDIZE") && word == "CENTERSCALE") st.standardize = 3;
      else if (o.Is("STANDARDIZE") && word == "NONE") st.standardize = 0;
      else bad();
    } else if (st.type == lev::kEftMultimember) {
      if (o.Is("STDIZE")) st.normalizeWeights = 1;
      else if (o.Is("NOEFFECT")) st.allowAllMissing = 1;
      else if (o.Is("WEIGHT")) {
        // WEIGHT= with a list takes all of its values. A single value gives a one-element list,
        // and no value gives an empty list, so `nWeights` is 0.
        std::vector<OptionValue> w = o.form == OptionItem::Form::AssignList ? o.ListValues()
                                     : std::vector<OptionValue>(o.value ? 1 : 0, o.value.value_or(OptionValue{}));
        const auto& wv = sb.Vars(w);
        st.nWeights = static_cast<std::int32_t>(wv.size());
        st.weights = wv.data();
      } else bad();
    } else if (st.type == lev::kEftLag) {
      if (o.Is("NLAG")) st.lag = sb.Int(o, name, 1);
      else if (o.Is("PERIOD") && o.value) st.timeVar = sb.Var(o.value->text, o.value->pos);
      else if (o.Is("WITHIN")) {
        // WITHIN= is read the same way as WEIGHT= above, but into the subject list.
        std::vector<OptionValue> w = o.form == OptionItem::Form::AssignList ? o.ListValues()
                                     : std::vector<OptionValue>(o.value ? 1 : 0, o.value.value_or(OptionValue{}));
        const auto& wv = sb.Vars(w);
        st.nSubjects = static_cast<std::int32_t>(wv.size());
        st.subjects = wv.data();
      } else bad();
    } else {
      bad();
    }
  }
}

// Maps a PARAM= word, upper case, to a coding code. GLM sets `*glm` and codes like reference, so
// `glm` is written only for that word. Any unknown word falls back to reference coding without a
// message.
int ParamCode(const std::string& p, bool* glm) {
  if (p == "EFFECT") return lev::kParamEffect;
  if (p == "REF" || p == "REFERENCE") return lev::kParamReference;
  if (p == "GLM") {
    *glm = true;
    return lev::kParamReference;
  }
  if (p == "ORDINAL" || p == "THERMOMETER") return lev::kParamOrdinal;
  if (p == "POLYNOMIAL" || p == "POLY") return lev::kParamPolynomial;
  if (p == "ORTHEFFECT") return lev::kParamOrthEffect;
  if (p == "ORTHORDINAL" || p == "ORTHOTHERM") return lev::kParamOrthOrdinal;
  if (p == "ORTHPOLY") return lev::kParamOrthPolynomial;
  if (p == "ORTHREF") return lev::kParamOrthReference;
  return lev::kParamReference;
}

// 0 for an ORDER= word without a match. No error is logged here.
int OrderCode(const std::string& o) {
  if (o == "DATA") return lev::kOrderData;
  if (o == "FREQ") return lev::kOrderFreq;
  if (o == "INTERNAL") return lev::kOrderInternal;
  if (o == "FORMATTED") return lev::kOrderFormatted;
  return 0;
}

}  // namespace

// The order of the steps matters. EFFECT names are registered first so that MODEL can use them,
// then the CLASS requests are read, then the EFFECT option blocks, then the MODEL lists. Only a
// parse without errors leads to allocating the model and running zlevmod.
int BuildModelEffects(const runtime::ProcStep& step, host::DataSet* data, host::Pool* pool,
                      const ModelEffectsRequest& request, ModelEffects* out) {
  *out = ModelEffects{};
  effects::EffParse p(data);
  p.nameLimit = request.nameLimit;
  effects::ModelDescription d;
  StmtBuilder sb{data, &d};
  // This is a local copy because PARAM=GLM on any CLASS variable clears it before zlevmod sees it.
  bool fullRank = request.fullRank;

  // EFFECT names first (they may be used in the MODEL statement), then the option blocks.
  std::vector<EffToken> names;
  std::vector<const runtime::EffectStatement*> effStmts;
  for (const auto& s : step.statements) {
    if (const auto* es = std::get_if<runtime::EffectStatement>(&s.body)) {
      EffToken t;
      t.text = es->name.text;
      t.line = es->name.pos.line;
      t.column = es->name.pos.column;
      names.push_back(t);
      effStmts.push_back(es);
    }
  }
  const int namesStatus = zeffNames(&p, names);

  // CLASS requests.
  for (const auto& s : step.statements) {
    const auto* cs = std::get_if<runtime::ClassStatement>(&s.body);
    if (cs == nullptr) continue;
    for (const auto& cv : cs->vars) {
      const int num = sb.Var(cv.var.text, cv.var.pos);
      if (num <= 0) continue;
      lev::LevClassRequest rq{};
      rq.var = num;
      rq.param = request.defaultParam;
      // The statement-wide options are applied first and the variable's own options second, so a
      // variable's PARAM=, ORDER= or REF= overrides the global one. DESCENDING can only be
      // switched on. Either block with GLM clears `fullRank`.
      for (const runtime::ClassOptions* o : {&cs->global, &cv.options}) {
        bool glm = false;
        if (o->param) rq.param = ParamCode(*o->param, &glm);
        if (glm) fullRank = false;  // PARAM=GLM codes every level: a less-than-full-rank model
        if (o->order) rq.order = OrderCode(*o->order);
        if (o->descending) rq.descending = 1;
        // Only an unquoted FIRST or LAST selects the first or last level. Anything else, including
        // a quoted 'FIRST', is kept in `d.names` as the text of a reference level.
        if (o->ref) {
          if (o->ref->upper == "FIRST" && o->ref->kind == OptionValue::Kind::Word) rq.ref = lev::kRefFirst;
          else if (o->ref->upper == "LAST" && o->ref->kind == OptionValue::Kind::Word) rq.ref = lev::kRefLast;
          else {
            d.names.push_back(o->ref->text);
            rq.ref = lev::kRefText;
            rq.refText = d.names.back().data();
            rq.refTextLen = static_cast<std::int32_t>(d.names.back().size());
          }
        }
      }
      d.classes.push_back(rq);
    }
  }

  // The EFFECT option blocks are read only when the names were registered without error. Otherwise
  // `d.stmts` stays empty and the name errors decide the status.
  if (namesStatus == effects::kEffRunning) {
    for (const auto* es : effStmts) {
      lev::LevEffectStmt st = lev::DefaultEffectStmt();
      d.names.push_back(es->name.text);
      st.name = d.names.back().data();
      st.nameLen = static_cast<std::int32_t>(d.names.back().size());
      ReadEffectStmt(sb, *es, st);
      d.stmts.push_back(st);
    }
  }

  // The MODEL statement's effect list.
  for (const auto& s : step.statements) {
    // The effect list of every MODEL statement in the step goes to the parser, in statement order.
    if (const auto* ms = std::get_if<runtime::ModelStatement>(&s.body)) effects::ReadEffectList(&p, ms->effects);
  }
  // A CLASS or EFFECT error recorded by `sb` can stop the step even when the parser itself
  // finished without error.
  out->status = std::max(effects::zeffModelSpec(&p, &d), sb.status);
  if (out->status != effects::kEffRunning) return out->status;

  // Zeroed allocation, so every model field not set below starts at 0. The model belongs to
  // `pool`.
  auto* m = static_cast<lev::LevModel*>(host::Ops().poolAlloc(pool, sizeof(lev::LevModel), host::kAllocZeroed));
  if (m == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    out->status = effects::kEffStopSevere;
    return out->status;
  }
  m->fmtLenOption = -1;
  m->nameLimit = request.nameLimit;
  m->defaultOrder = lev::kOrderFormatted;
  // On failure the status is at least kEffStopSevere, or the model's highest level if that is
  // higher. `out->model` stays null in that case.
  if (lev::zlevmod(m, data, pool, d.Spec(), request.noIntercept ? 1 : 0, fullRank ? 1 : 0) != 0) {
    out->status = std::max(effects::kEffStopSevere, m->highestLevel);
    return out->status;
  }
  out->model = m;
  // The names are copied as strings, so `effectNames` does not depend on the pool.
  for (int e = 0; e < m->nEffect; ++e)
    out->effectNames.emplace_back(m->effects[e].name, static_cast<std::size_t>(m->effects[e].nameLen));
  return 0;
}

// A Cox model asks the build for no intercept. After a successful build, standardization is turned
// off and the Cox model's kNoIntercept bit is cleared, changing only `m->flags`. On failure the
// build's status is returned and no flags are touched.
int BuildFittingModel(const runtime::ProcStep& step, host::DataSet* data, host::Pool* pool, bool cox,
                      ModelEffects* out) {
  ModelEffectsRequest request;
  request.noIntercept = cox;
  const int rc = BuildModelEffects(step, data, pool, request, out);
  if (rc != 0) return rc;
  lev::LevModel* m = out->model;
  m->flags = static_cast<std::uint8_t>(m->flags | lev::kNoStandardize);
  if (cox) m->flags = static_cast<std::uint8_t>(m->flags & ~lev::kNoIntercept);
  return 0;
}

}  // namespace kav::procs
