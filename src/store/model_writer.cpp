// Writes model stores: the levelization records of each group's model, its estimates and
// covariance, and the variable descriptions, in the member layouts the store reader checks.
#include "store/model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fit/aft_distribution.h"
#include "host/store.h"
#include "store/store_names.h"
#include "store/store_reader.h"

namespace kav::store {

namespace {

// A failure while writing: carries the status and the member path.
struct WriteFailure {
  // A store status code (or kStoreBadType for a content check) and the text reported to the
  // caller.
  int status;
  std::string what;
};

// Wraps one open store handle, which is closed with kStoreKeep on destruction when owned. The move
// constructor clears the source handle, so each handle is closed once, even though Child returns
// Writers by value.
class Writer {
 public:
  Writer(host::StoreHandle* h, std::string where, bool owned = true)
      : h_(h), where_(std::move(where)), owned_(owned) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (h_ != nullptr && owned_) host::xysclos(h_, host::kStoreKeep);
  }
  host::StoreHandle* h() const { return h_; }
  const std::string& where() const { return where_; }

  // A directory or record below this directory.
  Writer Child(std::string_view name, int kind, int instance = 0) const {
    host::StoreHandle* c = nullptr;
    // Opens the named directory or record below this handle for writing. The name is passed with
    // its length, and any failure throws with the host's error text.
    const int rc = host::xysopen(h_, &c, name.data(), static_cast<int>(name.size()), &instance, kind, host::kStoreWrite);
    if (rc != 0) throw WriteFailure{rc, host::xyserr()};
    // The child's path extends this one with "/name", for messages.
    return Writer(c, where_ + "/" + std::string(name));
  }
  Writer(Writer&& o) noexcept : h_(o.h_), where_(std::move(o.where_)), owned_(o.owned_) { o.h_ = nullptr; }

  template <typename T>
  const Writer& Val(T v) const {
    // Writes the object bytes of v, so the field width follows T: an int32_t writes 4 bytes, a
    // char 1 and a double 8.
    return Raw(&v, sizeof v);
  }
  const Writer& Raw(const void* p, std::size_t n) const {
    // Zero-length writes are skipped entirely, so an empty list or text adds no bytes of its own.
    if (n == 0) return *this;
    char types[32];
    // Describes the write as the byte count followed by 'b', for example "12b" for 12 bytes.
    host::xpsstr(types, sizeof types, "%zub", n);
    const int rc = host::xyswrit(h_, types, p);
    if (rc != 0) throw WriteFailure{rc, host::xyserr()};
    return *this;
  }
  const Writer& Text(std::string_view s) const {
    // Text is a 4-byte length followed by the bytes with no terminator. An empty string writes
    // only the length 0.
    Val(static_cast<std::int32_t>(s.size()));
    return Raw(s.data(), s.size());
  }

 private:
  host::StoreHandle* h_;
  std::string where_;
  bool owned_ = true;
};

// One record holding a single length-prefixed text.
void Record(const Writer& dir, std::string_view name, const std::string& text) {
  Writer r = dir.Child(name, host::kStoreKindRecord);
  r.Text(text);
}

StoredVarInfo DescInfo(const host::VarDesc& d) {
  StoredVarInfo vi;
  // Type 2 is kept as is and any other type is stored as 1. Numeric variables get length 8 and raw
  // display length 12. Type-2 variables get at least length 1, so a length of 0 is stored as 1.
  vi.type = static_cast<std::uint8_t>(d.type == 2 ? 2 : 1);
  vi.length = d.type == 2 ? std::max(d.length, 1) : 8;
  vi.varNumber = d.number;
  vi.fmtDecimals = d.fmtDecimals;
  vi.fmtWidth = d.fmtWidth;
  vi.rawDisplayLen = d.type == 2 ? vi.length : 12;
  // The display width is the format width when it is positive, and otherwise the raw display
  // length.
  vi.displayWidth = static_cast<std::int16_t>(d.fmtWidth > 0 ? d.fmtWidth : vi.rawDisplayLen);
  if (d.hasFormat != 0 && d.format != nullptr && d.formatLen > 0) {
    // Format names longer than 32 bytes are cut to 32.
    vi.fmtNameLen = std::min<std::int32_t>(d.formatLen, 32);
    std::memcpy(vi.fmtName, d.format, static_cast<std::size_t>(vi.fmtNameLen));
    vi.fmtNameLenDesc = vi.fmtNameLen;
  }
  return vi;
}

void WriteVarInfo(const Writer& entry, const StoredVarInfo& vi) {
  char buf[kVarInfoBytes];
  vi.Pack(buf);
  Writer r = entry.Child("VarInfo", host::kStoreKindRecord);
  // A 4-byte byte count, then the packed kVarInfoBytes bytes.
  r.Val(std::int32_t{kVarInfoBytes}).Raw(buf, kVarInfoBytes);
}

std::string Name(const host::VarDesc* d) {
  // A missing description or name stops the whole store, because names label the store's
  // directories.
  if (d == nullptr || d->name == nullptr) throw WriteFailure{host::kStoreBadType, "a model variable has no name"};
  return std::string(d->name, static_cast<std::size_t>(d->nameLen));
}

void WriteObject(const Writer& fit, const char* name, const std::vector<double>& v) {
  Writer r = fit.Child(name, host::kStoreKindRecord);
  // Element size 8, then the element count as 8 bytes, then the doubles.
  r.Val(std::int64_t{8}).Val(static_cast<std::int64_t>(v.size())).Raw(v.data(), v.size() * 8);
}

// Model/EftVars: the constructed effect variables with the state their columns need when a
// later step scores other data: members, multimember level-to-column maps and column labels,
// spline knots as placed on the fitting data, polynomial degree and standardization constants.
void WriteEftVars(const Writer& model, const lev::LevModel& m) {
  Writer dir = model.Child("EftVars", host::kStoreKindDir);
  for (int k = 0; k < m.nEftVar; ++k) {
    const lev::LevEftVar& ev = m.eftVars[k];
    const std::string name(ev.name != nullptr ? ev.name : "", ev.name != nullptr ? static_cast<std::size_t>(ev.nameLen) : 0);
    // The index suffix keeps effect variables with the same name apart, giving for example "x.0"
    // and "x.1". A nameless one becomes ".k".
    Writer e = dir.Child(name + "." + std::to_string(k), host::kStoreKindDir);
    {
      Writer r = e.Child("Sizes", host::kStoreKindRecord);
      // Eleven 4-byte slots. Slot 9 holds the alias target, or -1 when the variable is not an
      // alias, and the zero slots are written as constants.
      const std::int32_t sizes[11] = {k, ev.type, ev.nContMembers, ev.nClassMembers, ev.nCols, ev.bufLen,
                                      ev.maxLabelLen, 0, 0, ev.isAlias ? ev.aliasOf : -1, 0};
      r.Raw(sizes, sizeof sizes);
    }
    {
      Writer r = e.Child("Flags", host::kStoreKindRecord);
      const char flags[8] = {0, static_cast<char>(ev.isAlias), 1, 0, static_cast<char>(ev.allowAllMissing),
                             static_cast<char>(ev.normalizeWeights), 0, 1};
      r.Raw(flags, sizeof flags);
    }
    // Each list is preceded by its count and stores 4 bytes per member index.
    if (ev.nContMembers > 0 || ev.nClassMembers > 0) {
      Writer r = e.Child("varLists", host::kStoreKindRecord);
      r.Val(ev.nContMembers).Raw(ev.contMembers, static_cast<std::size_t>(ev.nContMembers) * 4);
      r.Val(ev.nClassMembers).Raw(ev.classMembers, static_cast<std::size_t>(ev.nClassMembers) * 4);
    }
    // The primary name is stored only when it differs from the effect variable's own name.
    if (ev.primaryName != nullptr && std::string_view(ev.primaryName, static_cast<std::size_t>(ev.primaryNameLen)) != name) {
      Record(e, "primaryName", std::string(ev.primaryName, static_cast<std::size_t>(ev.primaryNameLen)));
    }
    if (ev.type == lev::kEftMultimember) {
      // A multimember effect must have its level-to-column maps, or the store is refused.
      if (ev.levelToCol == nullptr) throw WriteFailure{host::kStoreBadType, "the multimember effect " + name + " is not levelized"};
      if (ev.colLabels != nullptr && ev.colLabelLen != nullptr && ev.nCols > 0) {
        Writer r = e.Child("LevNames", host::kStoreKindRecord);
        // All column label lengths come first, then the label bytes back to back. A negative
        // length writes nothing.
        r.Val(ev.nCols).Raw(ev.colLabelLen, static_cast<std::size_t>(ev.nCols) * 4);
        for (int c = 0; c < ev.nCols; ++c) r.Raw(ev.colLabels[c], static_cast<std::size_t>(std::max(ev.colLabelLen[c], 0)));
      }
      Writer r = e.Child("mmMap", host::kStoreKindRecord);
      // One map row per class member, sized by that class variable's level count. The record has
      // no count prefix, so the rows can only be read back with the Classvars level counts.
      for (int u = 0; u < ev.nClassMembers; ++u) {
        r.Raw(ev.levelToCol[u], static_cast<std::size_t>(m.classVars[ev.classMembers[u]].nLevels) * 4);
      }
    }
    // Alias splines write no SplineControl. Any other spline needs its knots or the store is
    // refused.
    if (ev.type == lev::kEftSpline && ev.spline != nullptr && !ev.isAlias) {
      const lev::SplineControl& sp = *ev.spline;
      if (sp.knots == nullptr || sp.nKnots == nullptr) {
        throw WriteFailure{host::kStoreBadType, "the spline effect " + name + " has no knots (the model is not levelized)"};
      }
      Writer c = e.Child("SplineControl", host::kStoreKindDir);
      {
        Writer r = c.Child("Sizes", host::kStoreKindRecord);
        r.Val(sp.levelFirst).Val(sp.levelLast).Val(sp.nKnotsRequested).Val(sp.totalKnots).Val(sp.degree).Val(sp.colsPerVar);
        r.Val(sp.lowerBoundary).Val(sp.upperBoundary);
      }
      {
        Writer r = c.Child("Flags", host::kStoreKindRecord);
        const char flags[7] = {static_cast<char>(sp.natural), static_cast<char>(sp.splitMembers), static_cast<char>(sp.knotMethod),
                               static_cast<char>(sp.bspline), static_cast<char>(sp.linear), static_cast<char>(sp.dataBoundary),
                               static_cast<char>(sp.aliasMembers)};
        r.Raw(flags, sizeof flags);
      }
      if (sp.multiLevel != nullptr) {
        Writer r = c.Child("multiLevel", host::kStoreKindRecord);
        r.Val(*sp.multiLevel);
      }
      // One knot list per member (a split spline has one member per effect variable).
      Writer r = c.Child("KnotsForVar", host::kStoreKindRecord);
      r.Val(ev.nContMembers);
      for (int j = 0; j < ev.nContMembers; ++j) {
        // A split spline reuses knot list 0 for every member, while a joint spline reads list j
        // for member j. With three split members, list 0 is written three times.
        const int l = sp.splitMembers ? 0 : j;
        r.Val(sp.nKnots[l]).Raw(sp.knots[l], static_cast<std::size_t>(std::max(sp.nKnots[l], 0)) * 8);
      }
    }
    if (ev.type == lev::kEftLag && ev.lag != nullptr) {
      const lev::LagControl& lc = *ev.lag;
      const lev::LagSubjectTable* tab = lc.primary;
      Writer c = e.Child("LagControl", host::kStoreKindDir);
      {
        Writer r = c.Child("Scalars", host::kStoreKindRecord);
        r.Val(lc.lag).Val(lc.nSubjectVars).Val(lc.timeVar).Val(lc.laggedVar).Val(lc.nTimes).Val(lc.switchVar);
        // The subject count is 0 when there is no subject table. The second Flags byte tells
        // whether the Subjects record follows.
        r.Val(tab != nullptr ? tab->nSubjects : 0);
      }
      {
        Writer r = c.Child("Flags", host::kStoreKindRecord);
        r.Val(static_cast<char>(lc.invalid)).Val(static_cast<char>(tab != nullptr ? 1 : 0));
      }
      {
        Writer r = c.Child("Vectors", host::kStoreKindRecord);
        r.Raw(lc.subjectVars, static_cast<std::size_t>(lc.nSubjectVars) * 4);
      }
      if (tab != nullptr) {
        // The lagged level + 1 per subject and period of the fitting data, and with several
        // WITHIN variables the subjects' level tuples in ascending order.
        {
          Writer r = c.Child("Subjects", host::kStoreKindRecord);
          // nSubjects rows of max(nTimes, 1) 4-byte entries, so nTimes of 0 still gives one entry
          // per subject.
          r.Val(tab->nSubjects).Raw(tab->table, static_cast<std::size_t>(tab->nSubjects) * static_cast<std::size_t>(std::max(lc.nTimes, 1)) * 4);
        }
        // Subject keys are written only with more than one subject variable: n rows of width
        // 4-byte levels.
        if (lc.nSubjectVars > 1) {
          const auto* keys = static_cast<const lev::LagSubjectKeys*>(tab->tree);
          if (keys == nullptr) throw WriteFailure{host::kStoreBadType, "the LAG effect " + name + " has no subject keys"};
          Writer r = c.Child("withinTree", host::kStoreKindRecord);
          r.Val(keys->n).Val(keys->width).Raw(keys->rows, static_cast<std::size_t>(keys->n) * static_cast<std::size_t>(keys->width) * 4);
        }
      }
    }
    if (ev.type == lev::kEftPolynomial && ev.poly != nullptr) {
      const lev::PolyControl& pc = *ev.poly;
      // Any non-zero standardize value needs both the means and the scales, even when only one of
      // them will be written.
      if (pc.standardize != 0 && (pc.means == nullptr || pc.scales == nullptr)) {
        throw WriteFailure{host::kStoreBadType, "the polynomial effect " + name + " has no standardization (the model is not levelized)"};
      }
      Writer c = e.Child("PolyControl", host::kStoreKindDir);
      {
        Writer r = c.Child("Sizes", host::kStoreKindRecord);
        r.Val(pc.degree).Val(ev.nContMembers).Val(ev.nCols).Val(std::int32_t{0}).Val(std::int32_t{0});
      }
      {
        Writer r = c.Child("Flags", host::kStoreKindRecord);
        const char flags[6] = {0, static_cast<char>(pc.standardize), 0, 0, 0, 0};
        r.Raw(flags, sizeof flags);
      }
      if (pc.standardize != 0) {
        Writer r = c.Child("CenterScale", host::kStoreKindRecord);
        const auto n = static_cast<std::size_t>(ev.nContMembers);
        // Bit 1 writes the count and the means, bit 2 the count and the scales. With standardize
        // 3, both parts follow in that order.
        if (pc.standardize & 1) r.Val(ev.nContMembers).Raw(pc.means, n * 8);
        if (pc.standardize & 2) r.Val(ev.nContMembers).Raw(pc.scales, n * 8);
      }
    }
  }
}

// Model, Classvars and ParmNames of one group below `dir` (a "By.g" or the root).
// The group's own AFT scale and GAMMA shape, beside its model (a store without BY groups keeps
// it under the root, so a GAMMA model's shape reaches its influence rows there too).
void WriteGroupScale(const Writer& dir, const ModelStoreGroup& g) {
  if (!g.hasScale) return;
  Writer r = dir.Child("AftScale", host::kStoreKindRecord);
  // The scale as a double, a one-byte shape flag, and then the shape, or 0.0 when there is none.
  r.Val(g.scale).Val(static_cast<char>(g.hasShape ? 1 : 0)).Val(g.hasShape ? g.shape : 0.0);
}

// A baseline step function the reader would accept: finite, times strictly ascending,
// cumulative hazards non-negative and non-decreasing.
bool GoodStepFunction(const fit::BaselineHazard& h) {
  // Times and hazards must pair up one to one. For example, times {1, 2, 2} fail the strict
  // ascent, while hazards {0.1, 0.1} pass.
  bool ok = h.time.size() == h.cumHaz.size() && std::isfinite(h.centre);
  for (std::size_t k = 0; ok && k < h.time.size(); ++k) {
    ok = std::isfinite(h.time[k]) && std::isfinite(h.cumHaz[k]) && h.cumHaz[k] >= 0 &&
         (k == 0 || (h.time[k] > h.time[k - 1] && h.cumHaz[k] >= h.cumHaz[k - 1]));
  }
  return ok;
}

// The group's baseline cumulative hazard (Cox): centre, count, times, cumulative hazards; or,
// for a stratified fit, one per stratum (StrataHazard: centre, "l" strata, then per stratum its
// formatted values, "l" m, m times, m cumulative hazards). The reader's checks are made here
// too, so no store is written that a later step would reject.
void WriteGroupBaseline(const Writer& dir, const ModelStoreGroup& g, std::size_t strataVars) {
  if (strataVars > 0) {
    // Every stratum needs its key values, one per STRATA variable, and the same centre as the
    // first stratum.
    const std::size_t ns = g.strataBaseline.size();
    if (ns == 0 || g.strataKeys.size() != ns) {
      throw WriteFailure{host::kStoreBadType, "a stratified model needs one baseline hazard per stratum and its values"};
    }
    const double centre = g.strataBaseline.front().centre;
    for (std::size_t k = 0; k < ns; ++k) {
      if (g.strataKeys[k].size() != strataVars || !GoodStepFunction(g.strataBaseline[k]) || g.strataBaseline[k].centre != centre) {
        throw WriteFailure{host::kStoreBadType, "the baseline hazard of stratum " + std::to_string(k + 1) +
                                                    " is not a finite increasing step function with its values"};
      }
    }
    Writer r = dir.Child("StrataHazard", host::kStoreKindRecord);
    // Centre, stratum count, then per stratum its texts, its point count, its times and its
    // cumulative hazards.
    r.Val(centre).Val(static_cast<std::int64_t>(ns));
    for (std::size_t k = 0; k < ns; ++k) {
      for (const std::string& v : g.strataKeys[k]) r.Text(v);
      const fit::BaselineHazard& h = g.strataBaseline[k];
      r.Val(static_cast<std::int64_t>(h.time.size()));
      r.Raw(h.time.data(), h.time.size() * sizeof(double)).Raw(h.cumHaz.data(), h.cumHaz.size() * sizeof(double));
    }
    return;
  }
  const fit::BaselineHazard& h = g.baseline;
  // An unstratified fit without a baseline writes no hazard record.
  if (h.Empty()) return;
  if (!GoodStepFunction(h)) throw WriteFailure{host::kStoreBadType, "the baseline hazard of the fit is not a finite increasing step function"};
  Writer r = dir.Child("BaseHazard", host::kStoreKindRecord);
  r.Val(h.centre).Val(static_cast<std::int64_t>(h.time.size()));
  r.Raw(h.time.data(), h.time.size() * sizeof(double)).Raw(h.cumHaz.data(), h.cumHaz.size() * sizeof(double));
}

void WriteGroupModel(const Writer& dir, const ModelStoreGroup& g) {
  const lev::LevModel& m = *g.model;
  const auto p = static_cast<std::size_t>(m.nParm);
  // The covariance is the packed triangle of p(p+1)/2 values; with 3 parameters that is 6 values.
  if (g.estimates.size() != p || g.covariance.size() != p * (p + 1) / 2) {
    throw WriteFailure{host::kStoreBadType, "the model has " + std::to_string(p) + " parameters but " +
                                                std::to_string(g.estimates.size()) + " estimates and " +
                                                std::to_string(g.covariance.size()) + " covariance elements were given"};
  }
  // The Model directory is opened as instance 1.
  Writer model = dir.Child("Model", host::kStoreKindDir, 1);
  {
    Writer z = model.Child("ZLEVMOD", host::kStoreKindRecord);
    // Fourteen 4-byte values in this exact order, with the class defaults not in index order,
    // followed by 11 flag bytes.
    const std::int32_t ints[14] = {0, m.nEffect, m.classDefaults[0], m.classDefaults[1], m.classDefaults[3],
                                   m.descendingDefault, m.fmtLenOption, m.maxFmtLen, m.sumFmtLen,
                                   m.classDefaults[2], 0, 0, m.nameLimit, m.nEftVar};
    z.Raw(ints, sizeof ints);
    const char flags[11] = {static_cast<char>(m.flags), static_cast<char>(m.flags2), 0, 0, 0, 0, 0, 0, 0, 0,
                            static_cast<char>(m.keepNames)};
    z.Raw(flags, sizeof flags);
  }
  if (m.nEffect > 0) {
    Writer effects = model.Child("Effects", host::kStoreKindDir);
    for (int k = 0; k < m.nEffect; ++k) {
      const lev::LevEffect& ef = m.effects[k];
      Writer e = effects.Child("E" + std::to_string(k), host::kStoreKindDir);
      {
        Writer r = e.Child("GLMEF", host::kStoreKindRecord);
        r.Val(std::int32_t{k}).Text(std::string_view(ef.name != nullptr ? ef.name : "", ef.name != nullptr ? static_cast<std::size_t>(ef.nameLen) : 0));
        r.Val(ef.nCrossed).Raw(ef.crossedList, static_cast<std::size_t>(ef.nCrossed) * 4);
        r.Val(ef.nNested).Raw(ef.nestedList, static_cast<std::size_t>(ef.nNested) * 4);
        r.Val(ef.nEftIn).Raw(ef.eftList, static_cast<std::size_t>(ef.nEftIn) * 4);
        r.Val(std::int32_t{0}).Val(std::int32_t{0}).Val(std::int32_t{0}).Val(std::int32_t{0});
      }
      // allLevels is written only when it is a separate array from combos and has a positive
      // width.
      const bool ownAll = ef.allLevels != nullptr && ef.allLevels != ef.combos && ef.allLevelsWidth > 0;
      {
        Writer r = e.Child("Sizes", host::kStoreKindRecord);
        const std::int32_t sizes[11] = {k, ef.firstCol, ef.nCols, ef.nClassCols, ef.combos != nullptr ? ef.nCombos : 0,
                                        ownAll ? ef.allLevelsWidth : 0, 0, 0, ef.nClassIn, ef.nContIn, ef.nEftIn};
        // The eleven sizes, then the all-missing byte and a zero byte.
        r.Raw(sizes, sizeof sizes).Val(static_cast<char>(ef.allMissing)).Val(char{0});
      }
      if (ef.nContIn > 0 || ef.nClassIn > 0) {
        Writer r = e.Child("varLists", host::kStoreKindRecord);
        r.Val(ef.nContIn).Raw(ef.contList, static_cast<std::size_t>(ef.nContIn) * 4);
        // The class count written is nClassIn, but the crossed and nested lists that follow are
        // sized by nCrossed and nNested.
        r.Val(ef.nClassIn).Raw(ef.crossedList, static_cast<std::size_t>(ef.nCrossed) * 4);
        r.Raw(ef.nestedList, static_cast<std::size_t>(ef.nNested) * 4);
      }
      if (ef.combos != nullptr && ef.nCombos > 0 && ef.nClassIn > 0) {
        Writer r = e.Child("Levels", host::kStoreKindRecord);
        // nCombos rows of nClassIn 4-byte levels.
        r.Raw(ef.combos, static_cast<std::size_t>(ef.nCombos) * static_cast<std::size_t>(ef.nClassIn) * 4);
      }
      if (ownAll && ef.nCols > 0) {
        Writer r = e.Child("LevelsAll", host::kStoreKindRecord);
        r.Raw(ef.allLevels, static_cast<std::size_t>(ef.allLevelsWidth) * static_cast<std::size_t>(ef.nCols) * 4);
      }
      if (ef.nEftIn > 0) {
        Writer info = e.Child("EftVarInfo", host::kStoreKindDir);
        {
          Writer r = info.Child("BaseName", host::kStoreKindRecord);
          r.Text(std::string_view(ef.name != nullptr ? ef.name : "", ef.name != nullptr ? static_cast<std::size_t>(ef.nameLen) : 0));
        }
        Writer r = info.Child("EfCt", host::kStoreKindRecord);
        r.Raw(ef.eftList, static_cast<std::size_t>(ef.nEftIn) * 4);
      }
    }
  }
  if (m.nEftVar > 0) WriteEftVars(model, m);
  {
    Writer fit = model.Child("FitInfo", host::kStoreKindDir);
    WriteObject(fit, "Parameters", g.estimates);
    WriteObject(fit, "Covariance", g.covariance);
  }
  if (m.nClass > 0) {
    Writer cdir = dir.Child("Classvars", host::kStoreKindDir);
    for (int i = 0; i < m.nClass; ++i) {
      const lev::LevClassVar& cv = m.classVars[i];
      // The index suffix keeps the directory names of class variables unique.
      Writer e = cdir.Child(Name(cv.var) + "." + std::to_string(i), host::kStoreKindDir);
      StoredVarInfo vi = DescInfo(*cv.var);
      const int n = cv.nLevels;
      vi.nLevels = n;
      vi.fmtLen = cv.fmtLen;
      vi.order = cv.order;
      vi.param = cv.param;
      vi.descending = cv.descending;
      // A reference level in range is kept and kRefFirst becomes 0. Any other value becomes the
      // last level, and no levels gives 0. With 4 levels, 7 becomes 3.
      vi.refLevel = n <= 0 ? 0 : (cv.refLevel >= 0 && cv.refLevel < n) ? cv.refLevel : cv.refLevel == lev::kRefFirst ? 0 : n - 1;
      vi.labelWidth = cv.labelWidth;
      vi.position = i;
      WriteVarInfo(e, vi);
      {
        Writer r = e.Child("Levels", host::kStoreKindRecord);
        r.Val(std::int32_t{n});
        // Each level text is written as exactly fmtLen bytes, so every level occupies the same
        // width.
        for (int l = 0; l < n; ++l) r.Raw(cv.levelText[l], static_cast<std::size_t>(cv.fmtLen));
      }
      if (cv.levelValues != nullptr) {
        Writer r = e.Child("True", host::kStoreKindRecord);
        // There is no count prefix; the reader gets the count from Levels. Type-2 levels are
        // length-prefixed raw texts, and all others are 8-byte numbers.
        for (int l = 0; l < n; ++l) {
          if (cv.var->type == 2) {
            r.Text(std::string_view(cv.levelValues[l].raw != nullptr ? cv.levelValues[l].raw : "",
                                    cv.levelValues[l].raw != nullptr ? static_cast<std::size_t>(cv.levelValues[l].rawLen) : 0));
          } else {
            r.Val(cv.levelValues[l].num);
          }
        }
      }
      if (cv.sortedToLevel != nullptr && n > 0) {
        std::vector<std::int32_t> index(static_cast<std::size_t>(n));
        // Stored as 4-byte integers whatever the width of the source array.
        for (int j = 0; j < n; ++j) index[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(cv.sortedToLevel[j]);
        Writer r = e.Child("Index", host::kStoreKindRecord);
        r.Raw(index.data(), index.size() * 4);
      }
      if (cv.codingMatrix != nullptr && n > 1) {
        Writer r = e.Child("OrthoColMat", host::kStoreKindRecord);
        // An n by (n-1) matrix of doubles. It is written only when there are at least two levels.
        r.Raw(cv.codingMatrix, static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) * 8);
      }
    }
  }
  if (m.parmName != nullptr && m.nParm > 0) {
    Writer r = dir.Child("ParmNames", host::kStoreKindRecord);
    // A missing name is written as an empty text, so the positions still match the parameters.
    for (int j = 0; j < m.nParm; ++j) r.Text(m.parmName[j] != nullptr ? m.parmName[j] : "");
  }
  if (m.parmLabel != nullptr && m.nParm > 0) {
    Writer r = dir.Child("ParmLabels", host::kStoreKindRecord);
    for (int j = 0; j < m.nParm; ++j) r.Text(m.parmLabel[j] != nullptr ? m.parmLabel[j] : "");
  }
}

void WriteAll(const Writer& root, const ModelStoreSpec& spec) {
  // Group counts, BY values, the distribution and finiteness are all checked before any member is
  // written. Later checks in the group writers can still throw after some members exist.
  if (spec.groups.empty()) throw WriteFailure{host::kStoreBadType, "no model to store"};
  for (const auto& g : spec.groups) {
    if (g.model == nullptr) throw WriteFailure{host::kStoreBadType, "a group has no model"};
    // The check passes when either the numeric or the text BY values have one entry per BY
    // variable.
    if (!spec.byVars.empty() && (g.byNumbers.size() != spec.byVars.size() && g.byTexts.size() != spec.byVars.size())) {
      throw WriteFailure{host::kStoreBadType, "a group has not one BY value per BY variable"};
    }
  }
  // Without BY variables there must be exactly one group.
  if (spec.byVars.empty() && spec.groups.size() != 1) {
    throw WriteFailure{host::kStoreBadType, "several models need BY variables to tell them apart"};
  }
  // What the reader would reject as damage is not written: a store no step can read is no store.
  if (!fit::IsStoredModelCode(spec.distribution) || !std::isfinite(spec.scale) || !(spec.scale > 0)) {
    throw WriteFailure{host::kStoreBadType, "distribution code " + std::to_string(spec.distribution) + " with scale " +
                                                std::to_string(spec.scale) + " is not a model"};
  }
  for (std::size_t g = 0; g < spec.groups.size(); ++g) {
    const auto finite = [](const std::vector<double>& v) {
      return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    if (!finite(spec.groups[g].estimates) || !finite(spec.groups[g].covariance)) {
      throw WriteFailure{host::kStoreBadType, "the estimates or covariance of model " + std::to_string(g + 1) +
                                                  " are not all finite numbers"};
    }
  }
  // CreatedBy is always written; the other source records only when they are non-empty.
  Record(root, "CreatedBy", spec.createdBy);
  if (!spec.createdDS.empty()) Record(root, "CreatedDS", spec.createdDS);
  if (!spec.label.empty()) Record(root, "SourceLabel", spec.label);
  {
    Writer r = root.Child("Distribution", host::kStoreKindRecord);
    // A 4-byte distribution code, the 8-byte scale, a logTime byte and 4-byte ties.
    r.Val(std::int32_t{spec.distribution}).Val(spec.scale).Val(static_cast<char>(spec.logTime ? 1 : 0)).Val(std::int32_t{spec.ties});
  }
  if (!spec.strataVars.empty()) {
    // The STRATA variables by name: "i" count, then the names.
    Writer r = root.Child("Strata", host::kStoreKindRecord);
    r.Val(static_cast<std::int32_t>(spec.strataVars.size()));
    for (const std::string& v : spec.strataVars) r.Text(v);
  }
  if (!spec.responses.empty()) {
    Writer d = root.Child("Depvars", host::kStoreKindDir);
    for (std::size_t k = 0; k < spec.responses.size(); ++k) {
      Writer e = d.Child(Name(&spec.responses[k]), host::kStoreKindDir);
      StoredVarInfo vi = DescInfo(spec.responses[k]);
      vi.position = static_cast<std::int32_t>(k);
      WriteVarInfo(e, vi);
    }
  }
  // The continuous variables are taken from the first group's model and written once for every
  // group.
  const lev::LevModel& first = *spec.groups.front().model;
  if (first.nCont > 0) {
    Writer c = root.Child("Contvars", host::kStoreKindDir);
    for (int j = 0; j < first.nCont; ++j) {
      const lev::LevContVar& cv = first.contVars[j];
      Writer e = c.Child(Name(cv.var), host::kStoreKindDir);
      StoredVarInfo vi = DescInfo(*cv.var);
      vi.position = j;
      vi.centre = cv.centre;
      vi.scale = cv.scale;
      WriteVarInfo(e, vi);
    }
  }
  // Without BY groups, the single group's members sit directly under the root.
  if (spec.byVars.empty()) {
    WriteGroupModel(root, spec.groups.front());
    WriteGroupScale(root, spec.groups.front());
    WriteGroupBaseline(root, spec.groups.front(), spec.strataVars.size());
    return;
  }
  {
    Writer b = root.Child("ByVars", host::kStoreKindDir);
    for (std::size_t k = 0; k < spec.byVars.size(); ++k) {
      Writer e = b.Child(Name(&spec.byVars[k]), host::kStoreKindDir);
      Writer pos = e.Child("Position", host::kStoreKindRecord);
      pos.Val(static_cast<std::int32_t>(k));
      WriteVarInfo(e, DescInfo(spec.byVars[k]));
    }
  }
  for (std::size_t g = 0; g < spec.groups.size(); ++g) {
    const ModelStoreGroup& grp = spec.groups[g];
    // Groups are numbered from 1 in spec order: By.1, By.2 and so on.
    Writer dir = root.Child("By." + std::to_string(g + 1), host::kStoreKindDir);
    if (!grp.byLine.empty()) Record(dir, "Byline", grp.byLine);
    {
      Writer vals = dir.Child("ByValues", host::kStoreKindDir);
      for (std::size_t k = 0; k < spec.byVars.size(); ++k) {
        const host::VarDesc& v = spec.byVars[k];
        Writer e = vals.Child(Name(&v), host::kStoreKindDir);
        Writer r = e.Child("Values", host::kStoreKindRecord);
        std::string formatted;
        if (v.type == 2) {
          const std::string& t = grp.byTexts.at(k);
          std::string raw = t;
          // The raw value is blank-padded or cut to the variable length, never less than 1, and
          // formatted from the unpadded text. With length 5, "ab" is stored as "ab   ".
          raw.resize(static_cast<std::size_t>(std::max(v.length, 1)), ' ');
          formatted = FormatByValue(v, 0, t.data(), static_cast<int>(t.size()));
          r.Text(raw);
        } else {
          const double x = grp.byNumbers.at(k);
          formatted = FormatByValue(v, x, nullptr, 0);
          // A numeric value is its 4-byte width 8 followed by the double.
          r.Val(std::int32_t{8}).Val(x);
        }
        // The formatted value follows the raw one for both types.
        r.Text(formatted);
      }
    }
    WriteGroupModel(dir, grp);
    WriteGroupScale(dir, grp);
    WriteGroupBaseline(dir, grp, spec.strataVars.size());
  }
}

}  // namespace

int WriteModelStore(std::string_view name, const ModelStoreSpec& spec, std::string* error) {
  // Reserved member names are refused before the store is opened, so nothing is created.
  if (IsReservedStoreName(StoreMemberName(name))) {
    *error = "the store " + std::string(name) + " cannot be written: " + ReservedStoreNameReason(name);
    return host::kStoreBadType;
  }
  host::StoreHandle* root = nullptr;
  const int rc = host::xysopen(nullptr, &root, name.data(), static_cast<int>(name.size()), nullptr,
                               host::kStoreKindStore, host::kStoreWrite);
  if (rc != 0) {
    *error = host::xyserr();
    return rc;
  }
  try {
    // The root Writer does not own its handle, so a failure can close it with discard here, and
    // commit happens only after WriteAll completes.
    Writer w(root, std::string(name), /*owned=*/false);
    WriteAll(w, spec);
  } catch (const WriteFailure& f) {
    host::xysclos(root, host::kStoreDiscard);
    *error = "the store " + std::string(name) + " was not written: " + f.what;
    // A failure that carries kStoreOk is reported as kStoreIoFailure, so a failed write never
    // returns 0.
    return f.status != host::kStoreOk ? f.status : host::kStoreIoFailure;
  }
  // A failed commit returns its status with the host's error text.
  if (const int crc = host::xysclos(root, host::kStoreCommit); crc != 0) {
    *error = host::xyserr();
    return crc;
  }
  return 0;
}

}  // namespace kav::store
