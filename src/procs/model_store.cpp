// PROC MODELSTORE: the options and statements, the coefficient and covariance data sets read
// and checked against the model's parameters, one levelized model per BY group, and the store
// written through the model-store writer only when every group is complete.
#include "procs/model_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "fit/aft.h"
#include "fit/aft_distribution.h"
#include "fit/cox.h"
#include "lev/lev.h"
#include "lev/model_builder.h"
#include "procs/model_effects.h"
#include "procs/step_driver.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/data/item_store.h"
#include "store/model_writer.h"
#include "store/store_names.h"

namespace kav::procs {

using runtime::OptionItem;
using runtime::OptionValue;
using runtime::StepError;

namespace {

// Messages of the step (catalog 1054).
enum : int {
  kMsgMissingColumn = 810,     // a required variable of COEF= or COV= is absent or of the wrong type
  kMsgUnknownParameter = 811,  // a row names no parameter of the model
  kMsgNoCoefficient = 812,     // a parameter of the model has no row
  kMsgDuplicate = 813,         // a parameter named twice
  kMsgNotFinite = 814,         // an estimate, covariance element, scale or shape not finite
  kMsgNotSquare = 815,         // COV= columns do not match its rows and the parameters
  kMsgNotSymmetric = 816,
  kMsgNegativeVariance = 817,
  kMsgWritten = 818,           // the store is written, with its covariance
  kMsgFixed = 819,             // the store is written without covariance: coefficients fixed
  kMsgNoRows = 820,            // a BY group without rows in COEF= or COV=
  kMsgByVariable = 821,        // a BY variable missing from COEF= or COV=, or of another type
  kMsgSetUp = 822,             // the model cannot be levelized on DATA=
  kMsgWriteFailed = 823,       // the store writer failed
  kMsgNeedScale = 824,         // an AFT model without its scale (or the gamma shape)
  kMsgScaleTwice = 825,        // SCALE= beside a _SCALE_ row (or SHAPE= beside _SHAPE_)
  kMsgFixedScale = 826,        // a scale other than the distribution's fixed one
  kMsgNotWritten = 827,        // the closing note of a failed step
  kMsgBadScale = 828,          // a _SCALE_ row that is not a positive number
};

// A reason not to write the store: a catalog message and its texts. Thrown inside the step
// and logged once by RunModelStore.
struct Refusal {
  int number;
  std::vector<std::string> args;
};

[[noreturn]] void Refuse(int number, std::vector<std::string> args) { throw Refusal{number, std::move(args)}; }

void LogCatalog(runtime::Session& s, int number, std::vector<std::string> args) {
  args.resize(5);
  s.runtime().Message(1054, number, {std::string_view(args[0]), std::string_view(args[1]), std::string_view(args[2]),
                                     std::string_view(args[3]), std::string_view(args[4])});
}

std::string Number(double x) {
  if (std::isnan(x)) return "missing";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// Parameter names are compared in upper case with every run of blanks made one blank, none at
// either end and none beside '*', so "ph_ecog  0", "PH_ECOG 0" and "sex 1*ph_ecog 0" name what
// the labels "ph_ecog 0" and "sex 1 * ph_ecog 0" name.
std::string NameKey(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty() && out.back() != '*';
      continue;
    }
    if (blank && c != '*') out += ' ';
    blank = false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(' ') - b + 1));
}

std::string NameOf(const OptionValue& v) { return v.kind == OptionValue::Kind::String ? "'" + v.text + "'" : v.text; }

// Rows of COEF=/COV= that name the AFT model's scale and gamma shape, as AFTFIT's OUTEST= does.
constexpr std::string_view kScaleRow = "_SCALE_";
constexpr std::string_view kShapeRow = "_SHAPE_";

struct Plan {
  const OptionValue* data = nullptr;
  const OptionValue* coef = nullptr;
  const OptionValue* cov = nullptr;
  const OptionValue* store = nullptr;
  bool cox = true;
  fit::Ties ties = fit::Ties::kBreslow;
  fit::AftDist dist = fit::AftDist::kWeibull;
  std::optional<double> scale, shape;
  const OptionValue* scalePos = nullptr;
  const runtime::ModelStatement* model = nullptr;
  runtime::SourcePos modelPos;
};

double PositiveNumber(const OptionItem& o) {
  if (!o.value || o.value->kind != OptionValue::Kind::Number || !std::isfinite(o.value->number) || !(o.value->number > 0)) {
    throw StepError(o.value ? o.value->pos : o.pos, o.upper + "= must be a positive number.");
  }
  return o.value->number;
}

Plan Prepare(const runtime::ProcStep& step) {
  Plan p;
  const OptionItem* ties = nullptr;
  const OptionItem* dist = nullptr;
  const OptionItem* shape = nullptr;
  for (const OptionItem& o : step.options) {
    if (o.Is("DATA") && o.value) {
      p.data = &*o.value;
    } else if (o.Is("COEF") && o.value) {
      p.coef = &*o.value;
    } else if ((o.Is("COV") || o.Is("COVB")) && o.value) {
      p.cov = &*o.value;
    } else if (o.Is("STORE") && o.value) {
      if (store::IsReservedStoreName(store::StoreMemberName(o.value->text))) {
        throw StepError(o.value->pos, "STORE=" + o.value->text + ": " + store::ReservedStoreNameReason(o.value->text) + ".");
      }
      p.store = &*o.value;
    } else if (o.Is("TYPE") && o.value) {
      if (o.value->upper == "COX") p.cox = true;
      else if (o.value->upper == "AFT") p.cox = false;
      else throw StepError(o.value->pos, "TYPE=" + o.value->text + " is not known; valid: COX, AFT.");
    } else if (o.Is("TIES") && o.value) {
      ties = &o;
    } else if ((o.Is("DIST") || o.Is("DISTRIBUTION")) && o.value) {
      dist = &o;
    } else if (o.Is("SCALE")) {
      p.scale = PositiveNumber(o);
      p.scalePos = &*o.value;
    } else if (o.Is("SHAPE")) {
      if (!o.value || o.value->kind != OptionValue::Kind::Number || !std::isfinite(o.value->number)) {
        throw StepError(o.value ? o.value->pos : o.pos, "SHAPE= must be a number.");
      }
      p.shape = o.value->number;
      shape = &o;
    } else {
      throw StepError(o.pos, "unknown option " + o.upper +
                                 " in PROC MODELSTORE; valid: DATA=, COEF=, COV=, STORE=, TYPE=, TIES=, DIST=, SCALE=, SHAPE=.");
    }
  }
  if (ties != nullptr) {
    const std::string& v = ties->value->upper;
    if (!p.cox) throw StepError(ties->pos, "TIES= applies to TYPE=COX only.");
    if (v == "BRESLOW") p.ties = fit::Ties::kBreslow;
    else if (v == "EFRON") p.ties = fit::Ties::kEfron;
    else if (v == "DISCRETE") p.ties = fit::Ties::kDiscrete;
    else if (v == "EXACT") p.ties = fit::Ties::kExact;
    else throw StepError(ties->value->pos, "TIES=" + ties->value->text + " is not known; valid: BRESLOW, EFRON, DISCRETE, EXACT.");
  }
  if (p.cox) {
    for (const OptionItem* o : {dist, shape}) {
      if (o != nullptr) throw StepError(o->pos, o->upper + "= applies to TYPE=AFT only.");
    }
    if (p.scale) throw StepError(p.scalePos->pos, "SCALE= applies to TYPE=AFT only.");
  } else if (dist != nullptr) {
    const fit::AftDistribution* d = fit::FindAftDistribution(dist->value->upper);
    if (d == nullptr) throw StepError(dist->value->pos, "DIST=" + dist->value->text + " is not known; valid: " + fit::AftDistributionNames() + ".");
    p.dist = d->id;
  }
  if (shape != nullptr && !p.cox && !fit::AftDistributionOf(p.dist).hasShape) {
    throw StepError(shape->pos, std::string("SHAPE= applies to a distribution with a shape; DIST=") + fit::AftDistributionOf(p.dist).name + " has none.");
  }
  if (p.data == nullptr) throw StepError(step.proc.pos, "PROC MODELSTORE needs DATA=, the data set on which the model is levelized.");
  if (p.coef == nullptr) throw StepError(step.proc.pos, "PROC MODELSTORE needs COEF=, the data set of the coefficients (Parameter, Estimate).");
  if (p.store == nullptr) throw StepError(step.proc.pos, "PROC MODELSTORE needs STORE=, the model store to write.");
  for (const auto& st : step.statements) {
    if (const auto* m = std::get_if<runtime::ModelStatement>(&st.body)) {
      if (p.model != nullptr) throw StepError(st.head.pos, "only one MODEL statement is allowed.");
      p.model = m;
      p.modelPos = st.head.pos;
    }
  }
  if (p.model == nullptr) {
    throw StepError(step.proc.pos, "PROC MODELSTORE needs a MODEL statement, e.g. MODEL time*status(0) = age sex;.");
  }
  if (!p.model->options.empty()) {
    throw StepError(p.model->options.front().pos,
                    "the MODEL statement of PROC MODELSTORE takes no options; give TYPE=, TIES=, DIST=, SCALE= in the PROC statement.");
  }
  return p;
}

// A data set of the step (COEF= or COV=): read whole, with the step's variable-name rule.
std::shared_ptr<runtime::DataTable> ReadTable(runtime::Session& s, const OptionValue& v) {
  const auto names = s.runtime().options().validVarName == 1 ? runtime::ValidVarName::Any : runtime::ValidVarName::V7;
  try {
    return s.libraries().Read(s.libraries().ResolveNameOrPath(NameOf(v)), names);
  } catch (const runtime::DataError& e) {
    throw StepError(v.pos, e.what());
  }
}

// The 0-based index of variable `name` of `t`, which must have the given type.
int Column(const runtime::DataTable& t, std::string_view name, bool numeric, std::string_view role) {
  const int i = t.Find(name);
  if (i < 0 || (t.Var(i).type == runtime::kNumeric) != numeric) {
    Refuse(kMsgMissingColumn, {t.Name(), std::string(numeric ? "numeric" : "character"), std::string(name), std::string(role)});
  }
  return i;
}

// The rows of a COEF= or COV= data set that belong to the current BY group of the input: equal
// values of every BY variable (numbers exactly, texts without trailing blanks).
class GroupRows {
 public:
  GroupRows(const runtime::DataTable& t, const StepInput& in) : t_(t), in_(in) {
    for (int k = 0; k < in.groups->ByCount(); ++k) {
      const runtime::Variable& v = in.view->Var(in.groups->VarIndices()[static_cast<std::size_t>(k)]);
      const int i = t.Find(v.name);
      if (i < 0 || t.Var(i).type != v.type) {
        Refuse(kMsgByVariable, {v.name, t.Name(), std::string(v.type == runtime::kNumeric ? "numeric" : "character")});
      }
      cols_.push_back(i);
    }
  }
  std::vector<std::int64_t> Rows() const {
    std::vector<std::int64_t> rows;
    for (std::int64_t r = 0; r < t_.Rows(); ++r) {
      bool same = true;
      for (std::size_t k = 0; k < cols_.size() && same; ++k) {
        const int c = cols_[k];
        if (t_.Var(c).type == runtime::kNumeric) {
          const double a = t_.Num(c, r), b = in_.groups->NumValue(static_cast<int>(k));
          same = a == b || (std::isnan(a) && std::isnan(b));
        } else {
          same = Trimmed(t_.Text(c, r)) == Trimmed(in_.groups->TextValue(static_cast<int>(k)));
        }
      }
      if (same) rows.push_back(r);
    }
    if (rows.empty()) Refuse(kMsgNoRows, {t_.Name(), in_.groups->ByLine()});
    return rows;
  }

 private:
  const runtime::DataTable& t_;
  const StepInput& in_;
  std::vector<int> cols_;
};

// The model's parameters by the NameKey of their names ("ph_ecog0", "sex1ph_ecog0": the
// Parameter column of HAZFIT's tables and OUTEST=) and of their labels ("ph_ecog 0",
// "sex 1 * ph_ecog 0"), each with its column; a label that reads like another parameter's name
// does not hide that name. Lists the names for a message.
struct ParameterIndex {
  std::map<std::string, std::size_t> column;
  std::vector<std::string> names;
  explicit ParameterIndex(const lev::LevModel& m) {
    for (int c = 0; c < m.nParm; ++c) {
      names.emplace_back(m.parmName != nullptr && m.parmName[c] != nullptr ? m.parmName[c] : "");
      column.emplace(NameKey(names.back()), static_cast<std::size_t>(c));
    }
    for (int c = 0; m.parmLabel != nullptr && c < m.nParm; ++c) {
      if (m.parmLabel[c] != nullptr) column.emplace(NameKey(m.parmLabel[c]), static_cast<std::size_t>(c));
    }
    // R and Python name an AFT model's intercept "(Intercept)".
    if (const auto it = column.find("INTERCEPT"); it != column.end()) column.emplace("(INTERCEPT)", it->second);
  }
  std::string List() const {
    std::string out;
    for (const std::string& n : names) {
      if (out.size() > 300) return out + ", ...";
      out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "(none)" : out;
  }
};

// What the step writes for one BY group and the scale and shape it was given.
struct GroupCoefficients {
  std::vector<double> estimates;
  std::optional<double> scale, shape;
};

std::string GroupSuffix(const StepInput& in) {
  return in.by.vars.empty() ? std::string() : " (BY group " + in.groups->ByLine() + ")";
}

// COEF=: one row per parameter (Parameter, Estimate; other variables such as StdErr or DF are
// not read), and for an AFT model optionally the rows _SCALE_ and _SHAPE_.
GroupCoefficients ReadCoefficients(const runtime::DataTable& t, const std::vector<std::int64_t>& rows,
                                   const ParameterIndex& px, const StepInput& in) {
  const int name = Column(t, "Parameter", false, "the name of each parameter");
  const int est = Column(t, "Estimate", true, "the coefficient of each parameter");
  GroupCoefficients g;
  g.estimates.assign(px.names.size(), std::nan(""));
  std::vector<std::int64_t> seen(px.names.size(), -1);
  std::int64_t scaleRow = -1, shapeRow = -1;
  for (const std::int64_t r : rows) {
    const std::string text = Trimmed(t.Text(name, r));
    const std::string key = NameKey(text);
    const double b = t.Num(est, r);
    const std::string obs = std::to_string(r + 1);
    std::int64_t* special = key == kScaleRow ? &scaleRow : key == kShapeRow ? &shapeRow : nullptr;
    if (special != nullptr) {
      if (*special >= 0) Refuse(kMsgDuplicate, {text, t.Name(), std::to_string(*special + 1), obs});
      *special = r;
      if (!std::isfinite(b)) Refuse(kMsgNotFinite, {"estimate", text, t.Name(), obs, Number(b)});
      if (key == kScaleRow && !(b > 0)) Refuse(kMsgBadScale, {t.Name(), obs, Number(b)});
      (key == kScaleRow ? g.scale : g.shape) = b;
      continue;
    }
    const auto it = px.column.find(key);
    if (it == px.column.end()) Refuse(kMsgUnknownParameter, {text, t.Name(), obs, px.List() + GroupSuffix(in)});
    const std::size_t j = it->second;
    if (seen[j] >= 0) Refuse(kMsgDuplicate, {text, t.Name(), std::to_string(seen[j] + 1), obs});
    seen[j] = r;
    if (!std::isfinite(b)) Refuse(kMsgNotFinite, {"estimate", text, t.Name(), obs, Number(b)});
    g.estimates[j] = b;
  }
  for (std::size_t j = 0; j < seen.size(); ++j) {
    if (seen[j] < 0) Refuse(kMsgNoCoefficient, {px.names[j], t.Name(), GroupSuffix(in)});
  }
  return g;
}

// COV=: the covariance of the coefficients in the layout of HAZFIT's CovB table: one row per
// parameter (Parameter names it) and the columns Col1, ..., Colp, where Colj belongs to the
// parameter of the j-th row. Every parameter of the model once, the matrix symmetric (to a
// relative 1e-8 of the geometric mean of the two variances, as printed or computed in another
// precision), variances not negative. Returns the packed lower triangle in the model's order.
std::vector<double> ReadCovariance(const runtime::DataTable& t, const std::vector<std::int64_t>& rows,
                                   const ParameterIndex& px, const StepInput& in) {
  const int name = Column(t, "Parameter", false, "the name of each parameter");
  const std::size_t p = px.names.size();
  std::vector<int> cols;
  for (std::size_t j = 1;; ++j) {
    const int c = t.Find("Col" + std::to_string(j));
    if (c < 0) break;
    if (t.Var(c).type != runtime::kNumeric) Column(t, "Col" + std::to_string(j), true, "a column of the covariance matrix");
    cols.push_back(c);
  }
  if (cols.size() != rows.size() || rows.size() != p) {
    Refuse(kMsgNotSquare, {t.Name(), std::to_string(rows.size()), std::to_string(cols.size()), std::to_string(p) + GroupSuffix(in)});
  }
  // order[k]: the model column of the k-th row (and of column Col(k+1)).
  std::vector<std::size_t> order(p);
  std::vector<std::int64_t> seen(p, -1);
  for (std::size_t k = 0; k < p; ++k) {
    const std::int64_t r = rows[k];
    const std::string text = Trimmed(t.Text(name, r));
    const auto it = px.column.find(NameKey(text));
    if (it == px.column.end()) Refuse(kMsgUnknownParameter, {text, t.Name(), std::to_string(r + 1), px.List() + GroupSuffix(in)});
    if (seen[it->second] >= 0) Refuse(kMsgDuplicate, {text, t.Name(), std::to_string(seen[it->second] + 1), std::to_string(r + 1)});
    seen[it->second] = r;
    order[k] = it->second;
  }
  std::vector<double> full(p * p);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t l = 0; l < p; ++l) {
      const double v = t.Num(cols[l], rows[k]);
      if (!std::isfinite(v)) {
        Refuse(kMsgNotFinite, {"covariance element Col" + std::to_string(l + 1), Trimmed(t.Text(name, rows[k])), t.Name(),
                               std::to_string(rows[k] + 1), Number(v)});
      }
      full[order[k] * p + order[l]] = v;
    }
  }
  for (std::size_t i = 0; i < p; ++i) {
    if (full[i * p + i] < 0) Refuse(kMsgNegativeVariance, {px.names[i], t.Name(), Number(full[i * p + i])});
  }
  std::vector<double> packed;
  packed.reserve(p * (p + 1) / 2);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const double a = full[i * p + j], b = full[j * p + i];
      const double tol = 1e-8 * std::max(std::sqrt(full[i * p + i] * full[j * p + j]), 1e-300);
      if (std::fabs(a - b) > tol) Refuse(kMsgNotSymmetric, {t.Name(), px.names[i], px.names[j], Number(a), Number(b)});
      packed.push_back(0.5 * (a + b));
    }
  }
  return packed;
}

// The model of the step levelized on the current group exactly as the fitting procedures do
// it (BuildFittingModel).
lev::LevModel* Levelize(runtime::Session& s, const runtime::ProcStep& step, const Plan& plan, StepInput& in, host::Pool* pool) {
  ModelEffects me;
  if (BuildFittingModel(step, in.hostData.get(), pool, plan.cox, &me) != 0) {
    Refuse(kMsgSetUp, {in.table->Name(), "the statements name effects that cannot be formed (see the messages above)" + GroupSuffix(in)});
  }
  lev::LevModel* m = me.model;
  lev::LevContext* lc = lev::NewContext(pool, in.hostData.get(), m);
  if (lc == nullptr) throw std::bad_alloc();
  const std::int64_t errorsBefore = s.log().ErrorCount();
  const int rgi = lev::zlevrgi(lc);
  if (rgi != lev::kRgiReady) {
    const bool logged = s.log().ErrorCount() > errorsBefore;
    Refuse(kMsgSetUp, {in.table->Name(), (logged ? std::string("see the messages above") : "levelization status " + std::to_string(rgi)) + GroupSuffix(in)});
  }
  return m;
}

// The AFT scale and shape of a group: SCALE=/SHAPE= of the step or the rows _SCALE_/_SHAPE_
// of COEF=, one of the two; a distribution with a fixed scale takes that one.
void AftScale(const Plan& plan, const GroupCoefficients& gc, const std::string& coefName, store::ModelStoreGroup* g) {
  const fit::AftDistribution& d = fit::AftDistributionOf(plan.dist);
  if (plan.scale && gc.scale) Refuse(kMsgScaleTwice, {"scale", "SCALE=", coefName, std::string(kScaleRow)});
  if (plan.shape && gc.shape) Refuse(kMsgScaleTwice, {"shape", "SHAPE=", coefName, std::string(kShapeRow)});
  std::optional<double> scale = plan.scale ? plan.scale : gc.scale;
  if (d.fixedScale > 0) {
    if (scale && *scale != d.fixedScale) Refuse(kMsgFixedScale, {d.name, Number(d.fixedScale), Number(*scale)});
    scale = d.fixedScale;
  }
  if (!scale) Refuse(kMsgNeedScale, {"scale", d.name, "SCALE=", coefName, std::string(kScaleRow)});
  g->hasScale = true;
  g->scale = *scale;
  if (d.hasShape) {
    const std::optional<double> shape = plan.shape ? plan.shape : gc.shape;
    if (!shape) Refuse(kMsgNeedScale, {"shape", d.name, "SHAPE=", coefName, std::string(kShapeRow)});
    g->hasShape = true;
    g->shape = *shape;
  }
}

struct PoolGuard {
  host::Pool* pool = nullptr;
  ~PoolGuard() {
    if (pool != nullptr) host::Ops().poolDelete(pool);
  }
};

int Write(runtime::Session& s, const runtime::ProcStep& step, const Plan& plan) {
  std::string storeName = plan.store->text;
  try {
    (void)s.libraries().Resolve(storeName, runtime::kStoreExt);
  } catch (const runtime::DataError& e) {
    throw StepError(plan.store->pos, e.what());
  }
  StepInput in = OpenInput(s, step, NameOf(*plan.data), plan.data->pos);
  const runtime::ModelStatement& model = *plan.model;
  const int timeVar = RequireVariable(in, model.timeVar, "MODEL");
  const int censVar = model.hasCensor ? RequireVariable(in, model.censorVar, "MODEL") : 0;
  const std::shared_ptr<runtime::DataTable> coef = ReadTable(s, *plan.coef);
  const std::shared_ptr<runtime::DataTable> cov = plan.cov != nullptr ? ReadTable(s, *plan.cov) : nullptr;

  host::Install(&s.runtime().ops());
  runtime::SetDataServices({&s.libraries(), &s.formats()});
  std::vector<std::unique_ptr<PoolGuard>> pools;
  const auto& ops = host::Ops();
  store::ModelStoreSpec contents;
  contents.createdBy = "PROC MODELSTORE";
  contents.createdDS = in.table->Name();
  const auto desc = [&](int number) {
    host::VarDesc d{};
    ops.varInfo(in.hostData.get(), number, &d);
    return d;
  };
  contents.responses.push_back(desc(timeVar));
  if (censVar > 0) contents.responses.push_back(desc(censVar));
  for (int k = 0; k < in.groups->ByCount(); ++k) contents.byVars.push_back(desc(in.groups->VarIndices()[static_cast<std::size_t>(k)] + 1));
  if (plan.cox) {
    contents.distribution = fit::kStoredCoxCode;
    contents.ties = static_cast<int>(plan.ties);
  } else {
    contents.distribution = fit::StoredCode(plan.dist);
    contents.logTime = fit::AftLogTime(plan.dist);
  }
  const GroupRows coefRows(*coef, in);
  std::optional<GroupRows> covRows;
  if (cov) covRows.emplace(*cov, in);
  std::size_t parameters = 0;
  while (in.groups->Next()) {
    runtime::PositionOnGroup(*in.hostData, *in.groups);
    auto& guard = pools.emplace_back(std::make_unique<PoolGuard>());
    if (ops.poolCreate(&guard->pool, 1 << 16, 0) != 0 || guard->pool == nullptr) throw std::bad_alloc();
    lev::LevModel* m = Levelize(s, step, plan, in, guard->pool);
    const ParameterIndex px(*m);
    const GroupCoefficients gc = ReadCoefficients(*coef, coefRows.Rows(), px, in);
    store::ModelStoreGroup g;
    g.model = m;
    g.estimates = gc.estimates;
    // Without COV= the coefficients are taken as known: a zero covariance perturbs nothing, so
    // the standard errors reflect the variation of the data alone.
    g.covariance = cov ? ReadCovariance(*cov, covRows->Rows(), px, in) : std::vector<double>(px.names.size() * (px.names.size() + 1) / 2, 0.0);
    if (!plan.cox) AftScale(plan, gc, coef->Name(), &g);
    else if (gc.scale || gc.shape) Refuse(kMsgUnknownParameter, {std::string(gc.scale ? kScaleRow : kShapeRow), coef->Name(), "-", px.List()});
    if (!in.by.vars.empty()) {
      for (int k = 0; k < in.groups->ByCount(); ++k) {
        const int vi = in.groups->VarIndices()[static_cast<std::size_t>(k)];
        const bool numeric = in.view->Var(vi).type == runtime::kNumeric;
        g.byNumbers.push_back(numeric ? in.groups->NumValue(k) : 0.0);
        g.byTexts.emplace_back(numeric ? std::string() : std::string(in.groups->TextValue(k)));
      }
      g.byLine = in.groups->ByLine();
    }
    if (contents.groups.empty() && g.hasScale) contents.scale = g.scale;
    parameters = std::max(parameters, px.names.size());
    contents.groups.push_back(std::move(g));
  }
  std::string error;
  if (store::WriteModelStore(storeName, contents, &error) != 0) Refuse(kMsgWriteFailed, {storeName, error});
  const std::string groups = contents.groups.size() > 1 ? " in " + std::to_string(contents.groups.size()) + " BY groups" : "";
  if (cov) LogCatalog(s, kMsgWritten, {storeName, std::to_string(parameters), groups, cov->Name()});
  else LogCatalog(s, kMsgFixed, {storeName, std::to_string(parameters), groups});
  return 0;
}

}  // namespace

void CheckModelStore(runtime::Session&, const runtime::ProcStep& step) { (void)Prepare(step); }

int RunModelStore(runtime::Session& s, const runtime::ProcStep& step) {
  const Plan plan = Prepare(step);
  try {
    return Write(s, step, plan);
  } catch (const Refusal& r) {
    LogCatalog(s, r.number, r.args);
    LogCatalog(s, kMsgNotWritten, {plan.store->text});
    return runtime::kErrorLevel;
  }
}

}  // namespace kav::procs
