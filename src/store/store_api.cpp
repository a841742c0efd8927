// Model sources: opening a store named by a ROC statement or by RESTORE=, checking its BY
// description against the input data, indexing its BY groups by their formatted BY values,
// binding the stored model's variables to the input data, and loading the model, estimates and
// covariance of the store group that goes with each input BY group.
#include "store/store_api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "fit/aft_distribution.h"
#include "lev/lev.h"
#include "store/store_names.h"
#include "store/store_reader.h"

namespace kav {

using store::BoundVar;
using store::Member;
using store::RecordReader;
using store::StoreError;
using store::StoreReader;

namespace {

StoreReader* Reader(const void* s) { return static_cast<StoreReader*>(const_cast<void*>(s)); }

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// "lib.member" as the library and the member; a one-level name is in WORK.
std::pair<std::string, std::string> SplitStoreName(std::string_view storeName) {
  if (const auto dot = storeName.find('.'); dot != std::string_view::npos) {
    return {std::string(storeName.substr(0, dot)), std::string(storeName.substr(dot + 1))};
  }
  return {"WORK", std::string(storeName)};
}

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

void Raise(ProcContext* ctx, StoreReader* r, int level) {
  r->highestLevel = std::max(r->highestLevel, level);
  RaiseReturnCode(ctx, level);
}

// The input variable's description by name, kept in the reader's pool.
bool FindInput(StoreReader* r, host::DataSet* ds, const std::string& name, BoundVar* bv) {
  int number = 0;
  if (host::xvfind(ds, name.data(), static_cast<int>(name.size()), &number) != 0 || number <= 0) return false;
  if (host::xvname(ds, number, &bv->desc) != 0) return false;
  bv->descName.assign(bv->desc.name, static_cast<std::size_t>(bv->desc.nameLen));
  bv->descFormat.assign(bv->desc.format != nullptr ? bv->desc.format : "",
                        bv->desc.format != nullptr ? static_cast<std::size_t>(bv->desc.formatLen) : 0);
  bv->desc.name = bv->descName.data();
  bv->desc.format = bv->descFormat.empty() ? nullptr : bv->descFormat.data();
  (void)r;
  return true;
}

// Reads one store group's BY values ("By.g"/ByValues/<var>/Values) into its key.
bool ReadGroupKey(StoreReader* r, host::StoreHandle* group, const std::string& where, std::string* key, StoreError* e) {
  Member vals;
  const int rc = store::OpenMember(group, where, "ByValues", host::kStoreKindDir, 0, &vals, e);
  if (rc == host::kStoreNotFound) {
    e->status = host::kStoreBadType;
    e->where = vals.where;
    e->what = "the BY values are missing";
    return false;
  }
  if (rc != 0) return false;
  std::vector<std::string> parts(r->byVars.size());
  std::vector<bool> seen(r->byVars.size(), false);
  std::vector<host::StoreEntry> entries;
  if (!store::ListEntries(vals.h, vals.where, &entries, e)) return false;
  for (const auto& en : entries) {
    const std::string name(en.name, static_cast<std::size_t>(en.nameLen));
    std::size_t k = 0;
    while (k < r->byVars.size() && !SameName(r->byVars[k].name, name)) ++k;
    if (k == r->byVars.size() || seen[k]) {
      e->status = host::kStoreBadType;
      e->where = vals.where + "/" + name;
      e->what = "not one of the store's BY variables, or stored twice";
      return false;
    }
    seen[k] = true;
    Member ent, rec;
    if (store::OpenMember(vals.h, vals.where, name, host::kStoreKindDir, 0, &ent, e) != 0 ||
        store::OpenMember(ent.h, ent.where, "Values", host::kStoreKindRecord, 0, &rec, e) != 0) {
      if (e->status == host::kStoreOk) {
        e->status = host::kStoreBadType;
        e->where = vals.where + "/" + name + "/Values";
        e->what = "the member is missing";
      }
      return false;
    }
    RecordReader rr(rec.h, rec.where);
    std::int32_t n1 = 0, n2 = 0;
    std::string raw;
    if (!rr.Count(&n1, 0, r->byVars[k].rawSize, "the raw value length", e)) return false;
    raw.resize(static_cast<std::size_t>(n1));
    if (!rr.Bytes(n1, raw.data(), e)) return false;
    if (!rr.Count(&n2, 0, r->byVars[k].fmtSize, "the formatted value length", e)) return false;
    parts[k].resize(static_cast<std::size_t>(n2));
    if (!rr.Bytes(n2, parts[k].data(), e)) return false;
    parts[k] = Trim(parts[k]);
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    e->status = host::kStoreBadType;
    e->where = vals.where;
    e->what = "a BY variable has no value";
    return false;
  }
  key->clear();
  for (const auto& p : parts) *key += p + '\x1f';
  return true;
}

std::string InputKey(StoreReader* r, host::DataSet* ds) {
  const auto& ops = host::Ops();
  std::string key;
  int nums[64];
  const int n = std::min(ops.byVars(ds, nums, 64), 64);
  for (std::size_t k = 0; k < r->byVars.size(); ++k) {
    const int var = r->inputByVars[k];
    int pos = -1;
    for (int j = 0; j < n; ++j)
      if (std::abs(nums[j]) == var) pos = j;
    host::VarDesc d{};
    host::xvname(ds, var, &d);
    std::string text;
    if (pos >= 0) {
      if (d.type == store::kVarCharacter) {
        const char* t = nullptr;
        int len = 0;
        ops.byTextValue(ds, pos, &t, &len);
        text = store::FormatByValue(d, 0, t, len);
      } else {
        text = store::FormatByValue(d, ops.byNumValue(ds, pos), nullptr, 0);
      }
    }
    key += text + '\x1f';
  }
  return key;
}

// Reads the store's BY description and checks it against the input's BY variables.
// Returns 0, or 10 (source rejected); stops the step for the faults that end it.
int ReadByDescription(ProcContext* ctx, StoreReader* r, host::DataSet* ds) {
  StoreError e;
  Member byv;
  const int rc = store::OpenMember(r->root, r->name, "ByVars", host::kStoreKindDir, 0, &byv, &e);
  if (rc != 0 && rc != host::kStoreNotFound) {
    store::LogStoreError(r, e);
    return kStatusSkip;
  }
  const bool storeBy = rc == 0;
  int nums[64];
  const int nIn = ds != nullptr ? std::min(host::Ops().byVars(ds, nums, 64), 64) : 0;
  if (!storeBy) {
    if (nIn > 0) host::xpmlog(host::kProcCatalog, 375, r->name);
    return 0;
  }
  std::vector<host::StoreEntry> entries;
  if (!store::ListEntries(byv.h, byv.where, &entries, &e)) {
    store::LogStoreError(r, e);
    return kStatusSkip;
  }
  const auto nStore = static_cast<std::int32_t>(entries.size());
  r->byVars.assign(entries.size(), {});
  std::vector<bool> seen(entries.size(), false);
  for (const auto& en : entries) {
    const std::string name(en.name, static_cast<std::size_t>(en.nameLen));
    Member ent, pos;
    if (store::OpenMember(byv.h, byv.where, name, host::kStoreKindDir, 0, &ent, &e) != 0 ||
        store::OpenMember(ent.h, ent.where, "Position", host::kStoreKindRecord, 0, &pos, &e) != 0) {
      if (e.status == host::kStoreOk) {
        e.status = host::kStoreBadType;
        e.where = byv.where + "/" + name + "/Position";
        e.what = "the member is missing";
      }
      store::LogStoreError(r, e);
      host::xexit(112);
    }
    std::int32_t p = 0;
    RecordReader pr(pos.h, pos.where);
    if (!pr.Count(&p, 0, nStore - 1, "the BY position", &e) || seen[static_cast<std::size_t>(p)]) {
      if (e.status == host::kStoreOk) {
        e.status = host::kStoreBadType;
        e.where = pos.where;
        e.what = "two BY variables have position " + std::to_string(p);
      }
      store::LogStoreError(r, e);
      host::xexit(112);
    }
    seen[static_cast<std::size_t>(p)] = true;
    store::StoredBy& sb = r->byVars[static_cast<std::size_t>(p)];
    sb.name = name;
    sb.position = p;
    Member vi;
    std::int32_t len = 0;
    char buf[store::kVarInfoBytes];
    if (store::OpenMember(ent.h, ent.where, "VarInfo", host::kStoreKindRecord, 0, &vi, &e) != 0) {
      host::xpmlog(host::kProcCatalog, 305, name, r->name);
      host::xexit(112);
    }
    RecordReader vr(vi.h, vi.where);
    if (!vr.Int(&len, &e) || len != store::kVarInfoBytes || !vr.Bytes(store::kVarInfoBytes, buf, &e)) {
      host::xpmlog(host::kProcCatalog, 305, name, r->name);
      host::xexit(112);
    }
    sb.info.Unpack(buf);
    if (sb.info.length < 1 || sb.info.length > 32767) {
      host::xpmlog(host::kProcCatalog, 305, name, r->name);
      host::xexit(112);
    }
    sb.rawSize = sb.info.type == store::kVarNumeric ? 8 : sb.info.length;
    sb.fmtSize = std::max<std::int32_t>({sb.info.fmtWidth, sb.info.displayWidth, sb.info.rawDisplayLen, 12, sb.info.length});
  }
  r->storeHasBy = true;
  if (nIn == 0) {
    host::xpmlog(host::kProcCatalog, 372, r->name);
    r->useFirstGroup = true;
    return 0;
  }
  if (nStore > nIn) {
    host::xpmlog(host::kProcCatalog, 385, r->name);
    host::xexit(112);
  }
  if (nStore != nIn) {
    host::xpmlog(host::kProcCatalog, 374, r->name);
    host::xexit(112);
  }
  r->inputByVars.assign(r->byVars.size(), 0);
  for (std::size_t k = 0; k < r->byVars.size(); ++k) {
    const int var = std::abs(nums[k]);
    host::VarDesc d{};
    host::xvname(ds, var, &d);
    const std::string_view inName(d.name, static_cast<std::size_t>(d.nameLen));
    if (!SameName(inName, r->byVars[k].name)) {
      host::xpmlog(host::kProcCatalog, 373, r->byVars[k].name, inName, r->name);
      host::xexit(112);
    }
    if (d.type != r->byVars[k].info.type) {
      host::xpmlog(host::kVariableCatalog, 291, r->byVars[k].name, r->name);
      host::xpmlog(host::kProcCatalog, 309, r->name);
      Raise(ctx, r, 1008);
      return kStatusSkip;
    }
    if (d.hasFormat != 0 && r->byVars[k].info.fmtNameLen == 0) {
      host::xpmlog(host::kVariableCatalog, 288, std::string_view(d.format != nullptr ? d.format : "", d.format != nullptr ? static_cast<std::size_t>(d.formatLen) : 0),
                   r->byVars[k].name);
      Raise(ctx, r, 4);
    }
    r->inputByVars[k] = var;
  }
  return 0;
}

// Indexes the store's BY groups by their formatted BY values; the first group with a key wins.
bool IndexGroups(StoreReader* r) {
  for (std::int32_t g = 1;; ++g) {
    StoreError e;
    Member grp;
    const std::string name = "By." + std::to_string(g);
    const int rc = store::OpenMember(r->root, r->name, name, host::kStoreKindDir, 0, &grp, &e);
    if (rc == host::kStoreNotFound) {
      if (g == 1) {
        host::xpmlog(host::kProcCatalog, 306, r->name);
        host::xexit(112);
      }
      return true;
    }
    if (rc != 0) {
      store::LogStoreError(r, e);
      return false;
    }
    std::string key;
    if (!ReadGroupKey(r, grp.h, grp.where, &key, &e)) {
      store::LogStoreError(r, e);
      return false;
    }
    r->byIndex.emplace(key, g);
  }
}

// Binds the stored class and continuous variables to the input. False after a message.
bool Bind(ProcContext* ctx, StoreReader* r, lev::LevModel* m, host::DataSet* ds) {
  const auto bindOne = [&](BoundVar& bv) {
    if (!FindInput(r, ds, bv.name, &bv)) {
      host::xpmlog(host::kProcCatalog, 310, bv.name, r->name);
      Raise(ctx, r, 4);
      return false;
    }
    if (bv.desc.type != bv.info.type) {
      host::xpmlog(host::kVariableCatalog, 291, bv.name, r->name);
      host::xpmlog(host::kProcCatalog, 304, bv.name, r->name);
      Raise(ctx, r, 1008);
      return false;
    }
    bv.bound = true;
    return true;
  };
  for (std::size_t i = 0; i < r->classVars.size(); ++i) {
    BoundVar& bv = r->classVars[i];
    if (!bindOne(bv)) return false;
    const bool inFmt = bv.desc.hasFormat != 0 && !bv.descFormat.empty();
    const bool storedFmt = bv.info.fmtNameLen > 0;
    if (inFmt && !storedFmt) {
      host::xpmlog(host::kVariableCatalog, 288, bv.descFormat, bv.name);
      Raise(ctx, r, 4);
      return false;
    }
    if (storedFmt && !inFmt) {
      // The input's values are formatted by the data set's own attributes; a stored format that
      // the input variable lacks cannot be imposed here, so the levels are matched unformatted.
      host::xpmlog(host::kVariableCatalog, 292, bv.name, bv.info.FormatName());
    }
    m->classVars[i].var = &bv.desc;
  }
  for (std::size_t j = 0; j < r->contVars.size(); ++j) {
    if (!bindOne(r->contVars[j])) return false;
    m->contVars[j].var = &r->contVars[j].desc;
  }
  return true;
}

// Installs the group's model in the scoring context with fresh scoring buffers.
void InstallModel(StoreReader* r) {
  lev::LevContext* c = r->lev;
  c->model = r->current.model;
  c->levelIdx = nullptr;
  c->contVal = nullptr;
  c->rawVal = nullptr;  // lived in the previous group's pool, like the other buffers
  c->fmtVal = nullptr;
  c->scratch = nullptr;
  c->maxLevels = 0;
  c->respLevel = nullptr;
  c->io->pool = r->groupPool;
}

// Loads store group g (0: the model under the root) and binds it. False after a message.
// *notBound (when given) tells a model that was read but whose variables the input lacks or
// holds with another type (the binding has named them) from a store that could not be read.
bool LoadGroup(ProcContext* ctx, StoreReader* r, std::int32_t g, bool* notBound = nullptr) {
  if (notBound != nullptr) *notBound = false;
  const auto& ops = host::Ops();
  // The previous group's model lives in the group pool: forget it before releasing the pool.
  r->current = store::GroupModel{};
  if (r->lev != nullptr) r->lev->model = nullptr;
  if (r->groupPool != nullptr) ops.poolDelete(r->groupPool);
  r->groupPool = nullptr;
  r->loaded = false;
  if (ops.poolCreate(&r->groupPool, 1 << 16, 0) != 0 || r->groupPool == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    host::xexit(1016);
  }
  StoreError e;
  bool ok;
  if (g == 0) {
    ok = store::LoadGroupModel(r, r->root, r->name, &r->current, &e);
  } else {
    Member grp;
    const int rc = store::OpenMember(r->root, r->name, "By." + std::to_string(g), host::kStoreKindDir, 0, &grp, &e);
    ok = rc == 0 && store::LoadGroupModel(r, grp.h, grp.where, &r->current, &e);
  }
  if (!ok) {
    store::LogStoreError(r, e);
    return false;
  }
  r->group = g;
  r->distScale = r->current.hasScale ? r->current.scale : r->rootScale;
  r->distShape = r->current.hasShape ? r->current.shape : 0.0;
  if (!Bind(ctx, r, r->current.model, ctx->components->inputData)) {
    if (notBound != nullptr) *notBound = true;
    return false;
  }
  InstallModel(r);
  r->loaded = true;
  return true;
}

// Puts the loaded group's estimates and covariance into the context's objects.
int ServeObjects(ProcContext* ctx, StoreReader* r) {
  ModelComponents* mc = ctx->components;
  const auto make = [&](const std::vector<double>& v) {
    auto* o = static_cast<ParmObject*>(host::Ops().poolAlloc(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroed));
    if (o == nullptr) return o;
    o->count = v.size();
    if (!v.empty()) {
      o->data = static_cast<double*>(host::Ops().poolAlloc(ctx->objectPool, v.size() * 8, host::kAllocZeroed));
      if (o->data == nullptr) return static_cast<ParmObject*>(nullptr);
      std::copy(v.begin(), v.end(), o->data);
    }
    return o;
  };
  mc->estObject = make(r->current.estimates);
  mc->covObject = make(r->current.covariance);
  if (mc->estObject == nullptr || mc->covObject == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  return 0;
}

// A store that was asked for and cannot be used fails the step: the ERROR names the store and
// the option that asked for it, once per store; the step's other predictors are still
// evaluated, so their results and the reasons are all in one run.
void SourceUnusable(ProcContext* ctx, std::string_view option, const std::string& name, StoreReader* r = nullptr) {
  if (r != nullptr) {
    if (r->unusableReported) return;
    r->unusableReported = true;
  }
  host::xpmlog(host::kProcCatalog, 386, name, option);
  RaiseReturnCode(ctx, 8);
}

// Whether a reader of the step already holds the unsealed store `name` (and so has warned).
bool UnsealedStoreWarned(ProcContext* ctx, const std::string& name) {
  const auto same = [&](const void* s) {
    const StoreReader* o = s != nullptr ? Reader(s) : nullptr;
    return o != nullptr && o->unsealed && o->name == name;
  };
  if (same(ctx->curViews)) return true;
  for (const SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (same(n->store)) return true;
  }
  return false;
}

// Opens and checks a store; the reader is returned ready (model of the first group bound),
// or null with the result code (10 rejects the source).
std::unique_ptr<StoreReader> OpenChecked(ProcContext* ctx, std::string_view storeName, bool current, int* result) {
  *result = 10;
  const auto [lib, member] = SplitStoreName(storeName);
  const std::string name = Upper(lib) + "." + Upper(member);
  if (Upper(lib) == "KAVHELP") {
    host::xpmlog(host::kProcCatalog, 381, name);
    host::xexit(3000);
  }
  if (store::IsReservedStoreName(member)) {
    host::xpmlog(host::kProcCatalog, 382, name);
    host::xexit(3000);
  }
  auto r = std::make_unique<StoreReader>();
  r->name = name;
  r->isCurrentModel = current;
  host::StoreOpenInfo info{};
  const std::string full = lib + "." + member;
  const int rc = host::xysopen(nullptr, &r->root, full.data(), static_cast<int>(full.size()), nullptr,
                               host::kStoreKindStore, host::kStoreRead, &info);
  if (rc == host::kStoreNotFound || (rc == 0 && r->root == nullptr)) {
    host::xpmlog(host::kProcCatalog, 312, name, host::xyserr());
    Raise(ctx, r.get(), 4);
    host::xpmlog(host::kProcCatalog, 301, name);
    return nullptr;
  }
  if (rc == host::kStoreNotAStore || (rc == 0 && (info.tagLen < 6 || info.tag[2] != 0 || info.tag[3] != 5))) {
    host::xpmlog(host::kProcCatalog, 370, name, rc != 0 ? std::string(host::xyserr()) : std::string("its tag is not a model store's"));
    Raise(ctx, r.get(), 4);
    return nullptr;
  }
  if (rc != 0) {
    host::xpmlog(host::kProcCatalog, 301, name);
    host::xpmlog(host::kProcCatalog, 302, name, host::xyserr(), name);
    Raise(ctx, r.get(), 4);
    return nullptr;
  }
  // A store of an earlier kav carries no seal: it is read (its fields are checked as any
  // store's), and the log says once per store and step that its contents are unverified.
  r->unsealed = info.unsealed != 0;
  if (r->unsealed && !UnsealedStoreWarned(ctx, name)) host::xpmlog(host::kProcCatalog, 387, name);
  // Texts of the root: creator, creating data set, label.
  struct Text {
    const char* member;
    std::string* into;
  };
  for (const Text& t : {Text{"CreatedBy", &r->createdBy}, Text{"CreatedDS", &r->createdDS}, Text{"SourceLabel", &r->sourceLabel}}) {
    StoreError e;
    Member m;
    const int mrc = store::OpenMember(r->root, r->name, t.member, host::kStoreKindRecord, 0, &m, &e);
    if (mrc == host::kStoreNotFound) continue;
    RecordReader rr(m.h, m.where);
    if (mrc != 0 || !rr.CountedText(t.into, 4096, &e)) {
      store::LogStoreError(r.get(), e);
      host::xpmlog(host::kProcCatalog, 301, name);
      Raise(ctx, r.get(), 4);
      return nullptr;
    }
  }
  {
    host::StoreEntry en{};
    std::vector<host::StoreEntry> entries;
    StoreError e;
    if (store::ListEntries(r->root, r->name, &entries, &e)) {
      for (const auto& x : entries) {
        const std::string_view n(x.name, static_cast<std::size_t>(x.nameLen));
        if (x.kind == host::kStoreKindRecord && (n == "CreatedBy" || n == "CreatedDS")) {
          r->created = x.created;
          break;
        }
      }
    }
    (void)en;
  }
  {
    StoreError e;
    if (!store::ReadDistribution(r.get(), &e) || !store::ReadStrataVars(r.get(), &e)) {
      store::LogStoreError(r.get(), e);
      host::xpmlog(host::kProcCatalog, 301, name);
      Raise(ctx, r.get(), 4);
      return nullptr;
    }
  }
  host::DataSet* ds = ctx->components != nullptr ? ctx->components->inputData : nullptr;
  // Responses: shown by the store information; one of another type in the input rejects the
  // source, one absent from the input is left out.
  {
    StoreError e;
    Member dep;
    std::vector<host::StoreEntry> entries;
    bool ok = store::ListOptional(r->root, r->name, "Depvars", &dep, &entries, &e);
    for (std::size_t k = 0; ok && k < entries.size(); ++k) {
      BoundVar bv;
      bv.name.assign(entries[k].name, static_cast<std::size_t>(entries[k].nameLen));
      bv.name = bv.name.substr(0, bv.name.rfind('.') == std::string::npos ? bv.name.size() : bv.name.rfind('.'));
      Member ent;
      ok = store::OpenEntry(dep, entries[k], &ent, &e) && store::ReadVarInfo(ent.h, ent.where, &bv.info, &e);
      if (!ok) break;
      if (ds != nullptr && FindInput(r.get(), ds, bv.name, &bv) && bv.desc.type != bv.info.type) {
        host::xpmlog(host::kVariableCatalog, 291, bv.name, r->name);
        host::xpmlog(host::kProcCatalog, 304, bv.name, r->name);
        Raise(ctx, r.get(), 1008);
        return nullptr;
      }
      r->responses.push_back(std::move(bv));
    }
    if (!ok) {
      store::LogStoreError(r.get(), e);
      host::xpmlog(host::kProcCatalog, 301, name);
      Raise(ctx, r.get(), 4);
      return nullptr;
    }
  }
  if (int brc = ReadByDescription(ctx, r.get(), ds); brc != 0) {
    host::xpmlog(host::kProcCatalog, 301, name);
    return nullptr;
  }
  if (r->storeHasBy && !IndexGroups(r.get())) {
    host::xpmlog(host::kProcCatalog, 301, name);
    Raise(ctx, r.get(), 4);
    return nullptr;
  }
  // The scoring context and the model of the first usable group.
  r->pool = ctx->permPool;
  r->lev = static_cast<lev::LevContext*>(host::Ops().poolAlloc(r->pool, sizeof(lev::LevContext), host::kAllocZeroed));
  auto* io = static_cast<lev::LevIo*>(host::Ops().poolAlloc(r->pool, sizeof(lev::LevIo), host::kAllocZeroed));
  if (r->lev == nullptr || io == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    host::xexit(1016);
  }
  r->lev->io = io;
  io->data = ds;
  if (bool notBound = false; !LoadGroup(ctx, r.get(), r->storeHasBy ? 1 : 0, &notBound)) {
    // A model the input cannot feed is not a damaged store: the binding has named the variable.
    if (!notBound) host::xpmlog(host::kProcCatalog, 302, name, "its model cannot be used with this input data", name);
    return nullptr;
  }
  *result = 0;
  return r;
}

// OpenChecked, and the ERROR that fails the step when the store cannot be used.
std::unique_ptr<StoreReader> OpenSource(ProcContext* ctx, std::string_view storeName, bool current, int* result) {
  auto r = OpenChecked(ctx, storeName, current, result);
  if (r == nullptr) {
    const auto [lib, member] = SplitStoreName(storeName);
    SourceUnusable(ctx, current ? "RESTORE" : "SOURCE", Upper(lib) + "." + Upper(member));
  }
  return r;
}

// Loads the group for the current input BY group; the reader is marked quiet when there is none.
int LoadForInputGroup(ProcContext* ctx, StoreReader* r) {
  r->quiet = false;
  std::int32_t g = 0;
  if (r->storeHasBy) {
    g = 1;
    if (!r->useFirstGroup) {
      const auto it = r->byIndex.find(InputKey(r, ctx->components->inputData));
      if (it == r->byIndex.end()) {
        host::xpmlog(host::kProcCatalog, 322, r->name);
        Raise(ctx, r, 4);
        r->quiet = true;
        return 0;
      }
      g = it->second;
    }
  }
  if (g != r->group || !r->loaded) {
    if (bool notBound = false; !LoadGroup(ctx, r, g, &notBound)) {
      if (!notBound) host::xpmlog(host::kProcCatalog, 313, r->name);
      Raise(ctx, r, 4);
      SourceUnusable(ctx, r->isCurrentModel ? "RESTORE" : "SOURCE", r->name, r);
      r->quiet = true;
      return 0;
    }
  }
  return 0;
}

// Readers of the step that are not (yet) in the source list: the current model's.
StoreReader* CurrentReader(ProcContext* ctx) {
  return static_cast<StoreReader*>(ctx->curViews);
}

}  // namespace

int zrskisRead(ProcContext* ctx, ParmBlock* block) {
  if (block == nullptr || (block->kind != kParmEstimates && block->kind != kParmCovariance)) return kStatusBadParmBlock;
  StoreReader* r = CurrentReader(ctx);
  if (r == nullptr) {
    if (block->name == nullptr || block->nameLen <= 0) return kStatusBadParmBlock;
    int result = 0;
    auto opened = OpenSource(ctx, std::string_view(block->name, static_cast<std::size_t>(block->nameLen)), true, &result);
    if (opened == nullptr) return kStatusStop;
    r = opened.release();
    ctx->curViews = r;
    ctx->curStore = r;
    ctx->curModel = r->lev;
    ModelComponents* mc = ctx->components;
    mc->model = r->lev;
    mc->noCurrentModel = 0;
    mc->distribution = r->distribution;
    mc->distScale = r->distScale;
    mc->distShape = r->distShape;
    mc->logTime = r->logTime;
    mc->hazOption = r->ties;
  }
  ctx->curModel = r->lev;
  const std::vector<double>& v = block->kind == kParmEstimates ? r->current.estimates : r->current.covariance;
  block->count = static_cast<std::int64_t>(v.size());
  block->elemSize = 8;
  if (block->data == nullptr && !v.empty()) {
    block->data = static_cast<double*>(host::Ops().poolAlloc(ctx->objectPool, v.size() * 8, host::kAllocZeroed));
    if (block->data == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusBadParmBlock;
    }
  }
  if (!v.empty()) std::copy(v.begin(), v.end(), block->data);
  return 0;
}

int zrskmod(ProcContext* ctx, host::Statement* statement) {
  if (statement == nullptr || statement->storeName == nullptr) return kStatusSkip;
  int result = kStatusSkip;
  auto r = OpenSource(ctx, std::string_view(statement->storeName, static_cast<std::size_t>(statement->storeNameLen)), false, &result);
  if (r == nullptr) return result;
  r->wantsInfo = statement->storeInfo != 0;
  r->currentModel = CurrentReader(ctx);
  StoreReader* raw = r.release();
  ctx->curStore = raw;
  ctx->curModel = raw->lev;
  ctx->curGroup = nullptr;
  ctx->curLevels = nullptr;
  return 0;
}

int StoreAdvanceGroup(ProcContext* ctx) {
  StoreReader* r = CurrentReader(ctx);
  if (r == nullptr) return 0;
  ctx->curStore = r;
  ctx->curModel = r->lev;
  LoadForInputGroup(ctx, r);
  if (r->quiet) {
    ctx->byMismatch = 1;
    return kStatusNoGroupModel;
  }
  ModelComponents* mc = ctx->components;
  mc->model = r->lev;
  mc->estimates = r->current.estimates.empty() ? nullptr : r->current.estimates.data();
  mc->covariance = r->current.covariance.empty() ? nullptr : r->current.covariance.data();
  mc->distScale = r->distScale;  // each BY group's own AFT scale
  mc->distShape = r->distShape;
  return 0;
}

int LoadComponents(ProcContext* ctx) {
  StoreReader* r = Reader(ctx->curStore);
  if (r == nullptr) return kStatusStop;
  LoadForInputGroup(ctx, r);
  if (r->quiet) return 0;
  return ServeObjects(ctx, r);
}

int LoadComponentsBY(ProcContext* ctx) { return LoadComponents(ctx); }

bool StoreFailed(const void* s) { return s == nullptr || Reader(s)->quiet || Reader(s)->failed; }
bool StoreHasByVars(const void* s) { return s != nullptr && Reader(s)->storeHasBy; }
bool StoreWantsInfo(const void* s) { return s != nullptr && Reader(s)->wantsInfo; }
const char* StoreName(const void* s, int* len) {
  if (s == nullptr) {
    *len = 0;
    return "";
  }
  *len = static_cast<int>(Reader(s)->name.size());
  return Reader(s)->name.c_str();
}
const char* StoreCreatedBy(const void* s, int* len) {
  if (s == nullptr) {
    *len = 0;
    return "";
  }
  *len = static_cast<int>(Reader(s)->createdBy.size());
  return Reader(s)->createdBy.c_str();
}

std::int32_t StoreModelKind(const void* s) {
  return s != nullptr && Reader(s)->distribution != fit::kStoredCoxCode ? kModelAft : kModelCox;
}

void StoreCloseSource(ProcContext* ctx, SourceNode* node) {
  StoreReader* r = Reader(node->store);
  if (r == nullptr) return;
  RaiseReturnCode(ctx, r->highestLevel);
  if (r == CurrentReader(ctx)) ctx->curViews = nullptr;
  delete r;
  node->store = nullptr;
}

void StoreCloseCurrent(ProcContext* ctx) {
  StoreReader* r = CurrentReader(ctx);
  if (r == nullptr) return;
  RaiseReturnCode(ctx, r->highestLevel);
  ctx->curViews = nullptr;
  delete r;
}

}  // namespace kav
