// Levelizes a model given by its coefficients on its data set (per BY group when asked) and
// writes it through the model-store writer.
#include "procs/coef_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "runtime/data/by_groups.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/host_data_ops.h"
#include "store/model_writer.h"

namespace kav::procs {

namespace {

// Casting to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A term with the points of its variable name made underscores; the level text after "_c"
// keeps its points ("ph.ecog_c0" -> "PH_ECOG_C0", "edema_c0.5" -> "EDEMA_C0.5").
std::string V7(std::string s) {
  // The split is at the first lowercase "_c"; a term without one has every point replaced.
  const auto level = s.find("_c");
  std::replace(s.begin(), level == std::string::npos ? s.end() : s.begin() + static_cast<std::ptrdiff_t>(level), '.', '_');
  return Upper(s);
}

// The name is taken by its length, nameLen bytes.
std::string VarName(const host::VarDesc* d) { return std::string(d->name, static_cast<std::size_t>(d->nameLen)); }

// The design column of every term of the model, keyed like CoefficientModel::terms (upper case).
std::map<std::string, int> TermColumns(const lev::LevModel& m) {
  // Only three effect shapes get entries: the intercept, a lone continuous variable and a lone
  // class variable; any other effect has none, so its terms are refused later as not parameters.
  std::map<std::string, int> cols;
  for (int e = 0; e < m.nEffect; ++e) {
    const lev::LevEffect& ef = m.effects[e];
    if (ef.nContIn == 0 && ef.nClassIn == 0) {
      cols["(INTERCEPT)"] = ef.firstCol;
    } else if (ef.nContIn == 1 && ef.nClassIn == 0) {
      cols[Upper(VarName(m.contVars[ef.contList[0]].var))] = ef.firstCol;
    } else if (ef.nClassIn == 1 && ef.nContIn == 0) {
      const lev::LevClassVar& cv = m.classVars[ef.crossedList[0]];
      // The reference level is refLevel when it indexes a level, else the first under kRefFirst,
      // else the last.
      const int ref = cv.refLevel >= 0 && cv.refLevel < cv.nLevels ? cv.refLevel
                      : cv.refLevel == lev::kRefFirst                ? 0
                                                                     : cv.nLevels - 1;
      for (int l = 0; l < cv.nLevels; ++l) {
        if (l == ref) continue;
        // Level text is a fixed width of fmtLen bytes, trimmed on both sides before it joins the
        // key.
        std::string text(cv.levelText[l], static_cast<std::size_t>(cv.fmtLen));
        text.erase(text.find_last_not_of(' ') + 1);
        text.erase(0, text.find_first_not_of(' '));
        // The reference level has no column, so the levels after it shift down one. Example: three
        // levels with reference 0 put levels 1 and 2 at firstCol and firstCol + 1.
        cols[Upper(VarName(cv.var)) + "_C" + Upper(text)] = ef.firstCol + (l < ref ? l : l - 1);
      }
    }
  }
  return cols;
}

}  // namespace

// Reads the data set, splits it by the BY variable, and for each group in turn builds a model with
// reference-last class coding, levelizes it, places the given coefficients by design column and
// queues the group; the store is written once every group succeeds. Any failure returns false at
// once with *error set.
bool WriteCoefficientStore(runtime::Session& s, const CoefficientModel& cm, const std::string& store,
                           std::string* error) {
  auto& rt = s.runtime();
  host::Install(&rt.ops());
  runtime::SetDataServices({&s.libraries(), &s.formats()});
  std::shared_ptr<runtime::DataTable> table;
  try {
    table = s.libraries().Read(s.libraries().ResolveNameOrPath(cm.data), runtime::ValidVarName::V7);
  } catch (const runtime::DataError& e) {
    *error = e.what();
    return false;
  }
  runtime::DataView view(table);
  runtime::BySpec by;
  if (!cm.byVar.empty()) by.vars.push_back({cm.byVar, false});
  std::unique_ptr<runtime::ByGroups> groups;
  try {
    groups = std::make_unique<runtime::ByGroups>(view, by, &s.formats());
  } catch (const runtime::DataError& e) {
    *error = e.what();
    return false;
  }
  auto ds = runtime::MakeHostDataSet(view, &s.formats());
  const auto& ops = rt.ops();
  host::Pool* pool = nullptr;
  // The pool holds every group's model; the guard frees it at each return, after WriteModelStore
  // has read the models the groups point to.
  if (ops.poolCreate(&pool, 1 << 16, 0) != 0) {
    *error = "out of memory";
    return false;
  }
  struct PoolGuard {
    const host::HostOps& ops;
    host::Pool* p;
    ~PoolGuard() { ops.poolDelete(p); }
  } guard{ops, pool};

  store::ModelStoreSpec spec;
  spec.createdBy = cm.createdBy;
  spec.createdDS = Upper(cm.data);
  spec.distribution = cm.distribution;
  spec.scale = cm.scale;
  spec.ties = cm.ties;
  // True only when the variable is found with a positive number and its description is read.
  const auto desc = [&](const std::string& name, host::VarDesc* out) {
    int number = 0;
    return ops.varFind(ds.get(), name.data(), static_cast<int>(name.size()), &number) == 0 && number > 0 &&
           ops.varInfo(ds.get(), number, out) == 0;
  };
  for (const auto& r : cm.responses) {
    host::VarDesc d{};
    if (!desc(r, &d)) {
      *error = "the response " + r + " is not in " + cm.data;
      return false;
    }
    spec.responses.push_back(d);
  }
  if (!cm.byVar.empty()) {
    host::VarDesc d{};
    if (!desc(cm.byVar, &d)) {
      *error = "the BY variable " + cm.byVar + " is not in " + cm.data;
      return false;
    }
    spec.byVars.push_back(d);
  }
  std::size_t g = 0;
  while (groups->Next()) {
    // Coefficient maps pair with BY groups in order; a group with no map left fails.
    if (g >= cm.terms.size()) {
      *error = "the data have more BY groups than coefficient sets were given";
      return false;
    }
    runtime::PositionOnGroup(*ds, *groups);
    lev::ModelBuilder b(ds.get());
    // Every class variable gets reference coding with the last level as reference, the coding the
    // coefficients assume.
    for (const auto& c : cm.classes) b.Class(c, lev::ClassSpec().Param(lev::kParamReference).Ref(lev::kRefLast));
    if (!cm.intercept) b.NoIntercept(true);
    for (const auto& e : cm.effects) b.Effect(e);
    b.Standardize(false);
    lev::LevModel* m = b.Build(pool);
    if (m == nullptr) {
      *error = b.Error();
      return false;
    }
    // Without an intercept the first effect keeps its reference coding.
    m->flags = static_cast<std::uint8_t>(m->flags & ~lev::kNoIntercept);
    lev::LevContext* ctx = lev::NewContext(pool, ds.get(), m);
    // The design columns exist only after levelization succeeds.
    if (lev::zlevrgi(ctx) != lev::kRgiReady) {
      *error = "the model cannot be levelized on " + cm.data;
      return false;
    }
    const auto cols = TermColumns(*m);
    store::ModelStoreGroup grp;
    grp.model = m;
    const auto p = static_cast<std::size_t>(m->nParm);
    // Estimates start as NaN so a parameter that no term reaches is caught below; the covariance
    // is packed by rows, with (j, j) at j(j+1)/2 + j. Example: p = 3 gives 6 cells and diagonals
    // at 0, 2 and 5.
    grp.estimates.assign(p, std::nan(""));
    grp.covariance.assign(p * (p + 1) / 2, 0.0);
    for (const auto& [term, value] : cm.terms[g]) {
      // Terms are matched through V7, so "ph.ecog_c0" finds PH_ECOG_C0; two terms for one column
      // leave the later value.
      const auto it = cols.find(V7(term));
      if (it == cols.end()) {
        std::string known;
        for (const auto& c : cols) known += " " + c.first;
        *error = "the term " + term + " is not a parameter of the model (its parameters:" + known + ")";
        return false;
      }
      const auto j = static_cast<std::size_t>(it->second);
      grp.estimates[j] = value.first;
      grp.covariance[j * (j + 1) / 2 + j] = value.second * value.second;
    }
    for (std::size_t j = 0; j < p; ++j) {
      if (std::isnan(grp.estimates[j])) {
        *error = "the parameter " + std::string(m->parmName != nullptr && m->parmName[j] != nullptr ? m->parmName[j] : "?") +
                 " has no coefficient";
        return false;
      }
    }
    if (!cm.byVar.empty()) {
      // A BY variable of type 2 keeps its value as text, any other as a number.
      if (spec.byVars[0].type == 2) grp.byTexts.emplace_back(groups->TextValue(0));
      else grp.byNumbers.push_back(groups->NumValue(0));
      grp.byLine = groups->ByLine();
    }
    spec.groups.push_back(std::move(grp));
    ++g;
  }
  if (store::WriteModelStore(store, spec, error) != 0) return false;
  return true;
}

}  // namespace kav::procs
