// Checked reading of store members, the stored variable record, and the loading of one group's
// model (model description, effects, classification levels, continuous variables, parameter
// names, estimates and covariance) into levelization records. Every count, length, position and
// index read from the store is checked before it is used; a failure names the member path.
#include "store/store_reader.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "numeric/missing.h"

namespace kav::store {

namespace {

template <typename T>
void Put(char* out, int at, T v) {
  std::memcpy(out + at, &v, sizeof v);
}
template <typename T>
T Get(const char* in, int at) {
  T v;
  std::memcpy(&v, in + at, sizeof v);
  return v;
}

bool Bad(StoreError* e, const std::string& where, std::string what) {
  e->status = host::kStoreBadType;
  e->where = where;
  e->what = std::move(what);
  return false;
}

template <typename T>
T* Alloc(host::Pool* pool, std::size_t n) {
  if (n == 0) return nullptr;
  void* p = host::Ops().poolAlloc(pool, n * sizeof(T), 0x2006);
  if (p == nullptr) {
    host::xpmlog(505, 72);
    host::xexit(1016);
  }
  return static_cast<T*>(p);
}

char* CopyText(host::Pool* pool, std::string_view s) {
  char* p = Alloc<char>(pool, s.size() + 1);
  std::memcpy(p, s.data(), s.size());
  return p;
}

std::string EntryName(const host::StoreEntry& e) {
  return std::string(e.name, static_cast<std::size_t>(std::max(e.nameLen, 0)));
}

// The part of an entry name before its last point ("age.0" -> "age").
std::string NameUpToPoint(const std::string& s) {
  const auto p = s.rfind('.');
  return p == std::string::npos ? s : s.substr(0, p);
}

}  // namespace

void StoredVarInfo::Pack(char out[kVarInfoBytes]) const {
  std::memset(out, 0, kVarInfoBytes);
  Put(out, 0, fmtDecimals);
  Put(out, 2, fmtWidth);
  Put(out, 4, displayWidth);
  Put(out, 8, fmtNameLenDesc);
  Put(out, 12, type);
  Put(out, 16, varNumber);
  Put(out, 20, length);
  Put(out, 24, rawDisplayLen);
  Put(out, 28, fmtNameLen);
  std::memset(out + 32, ' ', 32);
  std::memcpy(out + 32, fmtName, static_cast<std::size_t>(std::clamp(fmtNameLen, 0, 32)));
  Put(out, 64, nLevels);
  Put(out, 68, fmtLen);
  Put(out, 72, order);
  Put(out, 76, param);
  Put(out, 80, descending);
  Put(out, 84, refLevel);
  Put(out, 88, labelWidth);
  Put(out, 92, position);
  Put(out, 96, centre);
  Put(out, 104, scale);
}

void StoredVarInfo::Unpack(const char in[kVarInfoBytes]) {
  fmtDecimals = Get<std::int16_t>(in, 0);
  fmtWidth = Get<std::int16_t>(in, 2);
  displayWidth = Get<std::int16_t>(in, 4);
  fmtNameLenDesc = Get<std::int32_t>(in, 8);
  type = Get<std::uint8_t>(in, 12);
  varNumber = Get<std::int32_t>(in, 16);
  length = Get<std::int32_t>(in, 20);
  rawDisplayLen = Get<std::int32_t>(in, 24);
  fmtNameLen = std::clamp(Get<std::int32_t>(in, 28), 0, 32);
  std::memcpy(fmtName, in + 32, 32);
  while (fmtNameLen > 0 && fmtName[fmtNameLen - 1] == ' ') --fmtNameLen;
  nLevels = Get<std::int32_t>(in, 64);
  fmtLen = Get<std::int32_t>(in, 68);
  order = Get<std::int32_t>(in, 72);
  param = Get<std::int32_t>(in, 76);
  descending = Get<std::int32_t>(in, 80);
  refLevel = Get<std::int32_t>(in, 84);
  labelWidth = Get<std::int32_t>(in, 88);
  position = Get<std::int32_t>(in, 92);
  centre = Get<double>(in, 96);
  scale = Get<double>(in, 104);
}

// --- Records ----------------------------------------------------------------------------------

bool RecordReader::Check(int rc, StoreError* e) {
  if (rc == 0) return true;
  e->status = rc;
  e->where = where_;
  e->what = host::xyserr();
  return false;
}
bool RecordReader::Int(std::int32_t* v, StoreError* e) { return Check(host::xysread(h_, "i", v), e); }
bool RecordReader::Long(std::int64_t* v, StoreError* e) { return Check(host::xysread(h_, "l", v), e); }
bool RecordReader::Double(double* v, StoreError* e) { return Check(host::xysread(h_, "d", v), e); }
bool RecordReader::Byte(char* v, StoreError* e) { return Check(host::xysread(h_, "c", v), e); }
bool RecordReader::Bytes(std::int64_t n, void* dst, StoreError* e) {
  if (n < 0 || n > kMaxCount * 8LL) return Bad(e, where_, "a byte count of " + std::to_string(n));
  char types[32];
  host::xpsstr(types, sizeof types, "%lldb", static_cast<long long>(n));
  return Check(host::xysread(h_, types, dst), e);
}
bool RecordReader::Count(std::int32_t* v, std::int32_t lo, std::int32_t hi, const char* what, StoreError* e) {
  if (!Int(v, e)) return false;
  if (*v < lo || *v > hi) {
    return Bad(e, where_, std::string(what) + " is " + std::to_string(*v) + ", outside " + std::to_string(lo) +
                              ".." + std::to_string(hi));
  }
  return true;
}
bool RecordReader::Ints(std::int32_t n, std::vector<std::int32_t>* out, StoreError* e) {
  if (n < 0 || n > kMaxCount) return Bad(e, where_, "an integer count of " + std::to_string(n));
  out->assign(static_cast<std::size_t>(n), 0);
  return n == 0 || Bytes(std::int64_t{n} * 4, out->data(), e);
}
bool RecordReader::Doubles(std::int64_t n, std::vector<double>* out, StoreError* e) {
  if (n < 0 || n > kMaxCount) return Bad(e, where_, "a count of " + std::to_string(n) + " numbers");
  out->assign(static_cast<std::size_t>(n), 0.0);
  return n == 0 || Bytes(n * 8, out->data(), e);
}
bool RecordReader::CountedText(std::string* out, std::int32_t maxLen, StoreError* e) {
  std::int32_t n = 0;
  if (!Count(&n, -1, maxLen, "a text length", e)) return false;
  out->assign(static_cast<std::size_t>(std::max(n, 0)), ' ');
  return n <= 0 || Bytes(n, out->data(), e);
}

int OpenMember(host::StoreHandle* parent, const std::string& parentWhere, std::string_view name, int kind,
               int instance, Member* out, StoreError* e) {
  out->where = parentWhere + "/" + std::string(name);
  const int rc = host::xysopen(parent, &out->h, name.data(), static_cast<int>(name.size()), &instance, kind);
  if (rc != 0 && rc != host::kStoreNotFound) {
    e->status = rc;
    e->where = out->where;
    e->what = host::xyserr();
  }
  return rc;
}

bool ListEntries(host::StoreHandle* dir, const std::string& where, std::vector<host::StoreEntry>* out,
                 StoreError* e) {
  out->clear();
  for (;;) {
    host::StoreEntry entry{};
    const int rc = host::xysread(dir, "D", &entry);
    if (rc == host::kStoreEndOfDir) return true;
    if (rc != 0) {
      e->status = rc;
      e->where = where;
      e->what = host::xyserr();
      return false;
    }
    if (out->size() >= static_cast<std::size_t>(kMaxCount)) return Bad(e, where, "too many entries");
    out->push_back(entry);
  }
}

bool ListOptional(host::StoreHandle* parent, const std::string& where, std::string_view name, Member* dir,
                  std::vector<host::StoreEntry>* entries, StoreError* e) {
  entries->clear();
  const int rc = OpenMember(parent, where, name, host::kStoreKindDir, 0, dir, e);
  if (rc == host::kStoreNotFound) return true;
  return rc == 0 && ListEntries(dir->h, dir->where, entries, e);
}

bool OpenEntry(const Member& dir, const host::StoreEntry& entry, Member* out, StoreError* e) {
  const std::string name(entry.name, static_cast<std::size_t>(std::max(entry.nameLen, 0)));
  if (OpenMember(dir.h, dir.where, name, host::kStoreKindDir, 0, out, e) == 0) return true;
  if (e->status == 0) {
    e->status = host::kStoreBadType;
    e->where = out->where;
    e->what = "the entry is not a directory";
  }
  return false;
}

namespace {

// Opens a required record; a missing one is an error.
bool Required(host::StoreHandle* parent, const std::string& where, const char* name, Member* m, StoreError* e) {
  const int rc = OpenMember(parent, where, name, host::kStoreKindRecord, 0, m, e);
  if (rc == host::kStoreNotFound) return Bad(e, m->where, "the member is missing");
  return rc == 0;
}

}  // namespace

bool ReadVarInfo(host::StoreHandle* entry, const std::string& where, StoredVarInfo* info, StoreError* e) {
  Member m;
  if (!Required(entry, where, "VarInfo", &m, e)) return false;
  RecordReader r(m.h, m.where);
  std::int32_t n = 0;
  if (!r.Int(&n, e)) return false;
  if (n != kVarInfoBytes) return Bad(e, m.where, "the record length is " + std::to_string(n) + ", not 112");
  char buf[kVarInfoBytes];
  if (!r.Bytes(kVarInfoBytes, buf, e)) return false;
  info->Unpack(buf);
  if (info->type != 1 && info->type != 2) return Bad(e, m.where, "unknown variable type " + std::to_string(info->type));
  if (info->length < 1 || info->length > 32767) return Bad(e, m.where, "variable length " + std::to_string(info->length));
  return true;
}

namespace {

struct EffectRecord {
  std::string name;
  std::vector<std::int32_t> crossed, nested, cont, cls, combos, allLevels;
  std::int32_t sizes[10] = {};
  bool haveSizes = false, haveName = false;
};

bool ReadEffect(host::StoreHandle* dir, const std::string& where, std::int32_t nEffect, std::vector<EffectRecord>* effects,
                std::vector<bool>* seen, StoreError* e) {
  std::int32_t k = -1;
  EffectRecord rec;
  {
    Member m;
    const int rc = OpenMember(dir, where, "GLMEF", host::kStoreKindRecord, 0, &m, e);
    if (rc != 0 && rc != host::kStoreNotFound) return false;
    if (rc == 0) {
      RecordReader r(m.h, m.where);
      if (!r.Count(&k, 0, nEffect - 1, "the effect position", e) || !r.CountedText(&rec.name, 4096, e)) return false;
      rec.haveName = true;
      std::vector<std::int32_t>* lists[4] = {&rec.crossed, &rec.nested, nullptr, nullptr};
      std::vector<std::int32_t> spare;
      for (auto* l : lists) {
        std::int32_t n = 0;
        if (!r.Count(&n, 0, kMaxCount, "a list length", e) || !r.Ints(n, l != nullptr ? l : &spare, e)) return false;
      }
      std::int32_t tail[3];
      if (!r.Int(&tail[0], e) || !r.Int(&tail[1], e) || !r.Int(&tail[2], e)) return false;
    }
  }
  Member m;
  if (!Required(dir, where, "Sizes", &m, e)) return false;
  RecordReader r(m.h, m.where);
  std::int32_t k2 = 0;
  if (!r.Count(&k2, 0, nEffect - 1, "the effect position", e)) return false;
  if (k >= 0 && k2 != k) return Bad(e, m.where, "the effect position differs from GLMEF's");
  k = k2;
  for (auto& s : rec.sizes)
    if (!r.Int(&s, e)) return false;
  char c1, c2;
  if (!r.Byte(&c1, e) || !r.Byte(&c2, e)) return false;
  rec.haveSizes = true;
  const std::int32_t nCombos = rec.sizes[3], nClassIn = rec.sizes[7], nContIn = rec.sizes[8], nEftIn = rec.sizes[9];
  for (std::int32_t v : {rec.sizes[0], rec.sizes[1], rec.sizes[2], nCombos, rec.sizes[4], nClassIn, nContIn, nEftIn}) {
    if (v < 0 || v > kMaxCount) return Bad(e, m.where, "a size of " + std::to_string(v));
  }
  if (nEftIn > 0) return Bad(e, m.where, "the effect uses constructed effect variables");
  if ((*seen)[static_cast<std::size_t>(k)]) return Bad(e, m.where, "effect " + std::to_string(k) + " is stored twice");
  (*seen)[static_cast<std::size_t>(k)] = true;
  if (nContIn > 0 || nClassIn > 0) {
    Member v;
    if (!Required(dir, where, "varLists", &v, e)) return false;
    RecordReader rv(v.h, v.where);
    std::int32_t n = 0;
    if (!rv.Count(&n, 0, kMaxCount, "the continuous list length", e) || !rv.Ints(n, &rec.cont, e)) return false;
    if (!rv.Count(&n, 0, kMaxCount, "the class list length", e) || !rv.Ints(n, &rec.cls, e)) return false;
    if (static_cast<std::int32_t>(rec.cont.size()) != nContIn || static_cast<std::int32_t>(rec.cls.size()) != nClassIn) {
      return Bad(e, v.where, "the variable lists do not have the lengths of the effect's sizes");
    }
  }
  if (nCombos > 0 && nClassIn > 0) {
    Member l;
    if (!Required(dir, where, "Levels", &l, e)) return false;
    RecordReader rl(l.h, l.where);
    if (std::int64_t{nCombos} * nClassIn > kMaxCount) return Bad(e, l.where, "too many level combinations");
    if (!rl.Ints(nCombos * nClassIn, &rec.combos, e)) return false;
  }
  const std::int32_t perCol = rec.sizes[4], nCols = rec.sizes[1];
  if (perCol > 0 && nCols > 0) {
    Member l;
    const int rc = OpenMember(dir, where, "LevelsAll", host::kStoreKindRecord, 0, &l, e);
    if (rc != 0 && rc != host::kStoreNotFound) return false;
    if (rc == 0) {
      if (std::int64_t{perCol} * nCols > kMaxCount) return Bad(e, l.where, "too many all-level entries");
      RecordReader rl(l.h, l.where);
      if (!rl.Ints(perCol * nCols, &rec.allLevels, e)) return false;
    }
  }
  (*effects)[static_cast<std::size_t>(k)] = std::move(rec);
  return true;
}

}  // namespace

bool LoadGroupModel(StoreReader* rd, host::StoreHandle* dir, const std::string& where, GroupModel* out, StoreError* e) {
  host::Pool* pool = rd->groupPool;
  Member model;
  {
    const int rc = OpenMember(dir, where, "Model", host::kStoreKindDir, 1, &model, e);
    if (rc == host::kStoreNotFound) return Bad(e, model.where, "the model directory is missing");
    if (rc != 0) return false;
  }
  auto* m = Alloc<lev::LevModel>(pool, 1);
  std::int32_t z[14];
  char flags[11];
  {
    Member zl;
    if (!Required(model.h, model.where, "ZLEVMOD", &zl, e)) return false;
    RecordReader r(zl.h, zl.where);
    for (auto& v : z)
      if (!r.Int(&v, e)) return false;
    for (auto& c : flags)
      if (!r.Byte(&c, e)) return false;
  }
  if (z[1] < 0 || z[1] > 100000) return Bad(e, model.where + "/ZLEVMOD", "the number of effects is " + std::to_string(z[1]));
  if (z[13] < 0 || z[13] > 100000) return Bad(e, model.where + "/ZLEVMOD", "the number of effect variables is " + std::to_string(z[13]));
  if (z[13] > 0) {
    return Bad(e, model.where + "/EftVars",
               "the model has constructed effects (EFFECT statements), which this build cannot score yet");
  }
  m->nEffect = z[1];
  m->classDefaults[0] = z[2];
  m->classDefaults[1] = z[3];
  m->classDefaults[3] = z[4];
  m->descendingDefault = z[5];
  m->fmtLenOption = z[6];
  m->maxFmtLen = z[7];
  m->sumFmtLen = z[8];
  m->classDefaults[2] = z[9];
  m->nameLimit = z[12];
  m->flags = static_cast<std::uint8_t>(flags[0]);
  m->flags2 = static_cast<std::uint8_t>(flags[1]);
  m->keepNames = static_cast<std::uint8_t>(flags[10]);

  // Classification variables (below the BY directory), in model order by their entry index.
  std::vector<BoundVar> classVars;
  {
    Member cdir;
    std::vector<host::StoreEntry> entries;
    if (!ListOptional(dir, where, "Classvars", &cdir, &entries, e)) return false;
    {
      const auto n = static_cast<std::int32_t>(entries.size());
      m->nClass = n;
      m->classVars = Alloc<lev::LevClassVar>(pool, static_cast<std::size_t>(n));
      classVars.resize(static_cast<std::size_t>(n));
      std::vector<bool> seen(static_cast<std::size_t>(n), false);
      for (const auto& en : entries) {
        const std::string ename = EntryName(en);
        Member ent;
        if (!OpenEntry(cdir, en, &ent, e)) return false;
        const auto dot = ename.rfind('.');
        char* endp = nullptr;
        const long idx = dot == std::string::npos ? -1 : std::strtol(ename.c_str() + dot + 1, &endp, 10);
        if (dot == std::string::npos || endp == nullptr || *endp != '\0' || idx < 0 || idx >= n || seen[static_cast<std::size_t>(idx)]) {
          return Bad(e, ent.where, "the entry name does not end in a class variable index below " + std::to_string(n));
        }
        seen[static_cast<std::size_t>(idx)] = true;
        BoundVar& bv = classVars[static_cast<std::size_t>(idx)];
        bv.name = ename.substr(0, dot);
        if (!ReadVarInfo(ent.h, ent.where, &bv.info, e)) return false;
        const StoredVarInfo& vi = bv.info;
        lev::LevClassVar& cv = m->classVars[idx];
        if (vi.nLevels < 0 || vi.nLevels > kMaxCount) return Bad(e, ent.where + "/VarInfo", "level count " + std::to_string(vi.nLevels));
        if (vi.fmtLen < 1 || vi.fmtLen > 32767) return Bad(e, ent.where + "/VarInfo", "formatted level width " + std::to_string(vi.fmtLen));
        if (vi.param < lev::kParamEffect || vi.param > lev::kParamOrthStep) return Bad(e, ent.where + "/VarInfo", "parameterization code " + std::to_string(vi.param));
        if (vi.nLevels > 0 && (vi.refLevel < 0 || vi.refLevel >= vi.nLevels)) {
          return Bad(e, ent.where + "/VarInfo", "reference level " + std::to_string(vi.refLevel) + " of " + std::to_string(vi.nLevels) + " levels");
        }
        cv.nLevels = vi.nLevels;
        cv.fmtLen = vi.fmtLen;
        cv.order = vi.order;
        cv.param = vi.param;
        cv.descending = vi.descending;
        cv.refLevel = vi.refLevel;
        cv.labelWidth = vi.labelWidth;
        const auto nl = static_cast<std::size_t>(vi.nLevels);
        const auto w = static_cast<std::size_t>(vi.fmtLen);
        cv.levelText = Alloc<char*>(pool, nl);
        cv.sortedText = Alloc<char*>(pool, nl);
        cv.sortedToLevel = Alloc<std::uint32_t>(pool, nl);
        cv.levelValues = Alloc<lev::LevelValue>(pool, nl);
        {
          Member lv;
          if (!Required(ent.h, ent.where, "Levels", &lv, e)) return false;
          RecordReader r(lv.h, lv.where);
          std::int32_t cnt = 0;
          if (!r.Count(&cnt, vi.nLevels, vi.nLevels, "the level count", e)) return false;
          for (std::size_t l = 0; l < nl; ++l) {
            cv.levelText[l] = Alloc<char>(pool, w + 1);
            if (!r.Bytes(static_cast<std::int64_t>(w), cv.levelText[l], e)) return false;
          }
        }
        {
          Member tv;
          const int trc = OpenMember(ent.h, ent.where, "True", host::kStoreKindRecord, 0, &tv, e);
          if (trc != 0 && trc != host::kStoreNotFound) return false;
          for (std::size_t l = 0; l < nl; ++l) cv.levelValues[l].num = MissingValue();
          if (trc == 0) {
            RecordReader r(tv.h, tv.where);
            for (std::size_t l = 0; l < nl; ++l) {
              if (vi.type == 1) {
                if (!r.Double(&cv.levelValues[l].num, e)) return false;
              } else {
                std::string t;
                if (!r.CountedText(&t, 32767, e)) return false;
                cv.levelValues[l].raw = CopyText(pool, t);
                cv.levelValues[l].rawLen = static_cast<std::int32_t>(t.size());
              }
            }
          }
        }
        {
          Member iv;
          const int irc = OpenMember(ent.h, ent.where, "Index", host::kStoreKindRecord, 0, &iv, e);
          if (irc != 0 && irc != host::kStoreNotFound) return false;
          std::vector<std::int32_t> index(nl);
          std::iota(index.begin(), index.end(), 0);
          if (irc == 0) {
            RecordReader r(iv.h, iv.where);
            if (!r.Ints(vi.nLevels, &index, e)) return false;
            std::vector<bool> used(nl, false);
            for (std::int32_t x : index) {
              if (x < 0 || x >= vi.nLevels || used[static_cast<std::size_t>(x)]) {
                return Bad(e, iv.where, "the level order is not a permutation of the levels");
              }
              used[static_cast<std::size_t>(x)] = true;
            }
          }
          for (std::size_t j = 0; j < nl; ++j) {
            cv.sortedToLevel[j] = static_cast<std::uint32_t>(index[j]);
            cv.sortedText[j] = cv.levelText[index[j]];
          }
          for (std::size_t j = 1; j < nl; ++j) {
            if (std::memcmp(cv.sortedText[j - 1], cv.sortedText[j], w) >= 0) {
              return Bad(e, ent.where + "/Index", "the level texts are not in ascending order under the stored index");
            }
          }
        }
        const bool ortho = vi.param == lev::kParamOrthEffect || vi.param == lev::kParamOrthReference ||
                           vi.param == lev::kParamOrthPolynomial || vi.param == lev::kParamOrthOrdinal ||
                           vi.param == lev::kParamOrthStep;
        if (ortho && nl > 1) {
          Member om;
          const int orc = OpenMember(ent.h, ent.where, "OrthoColMat", host::kStoreKindRecord, 0, &om, e);
          if (orc != 0 && orc != host::kStoreNotFound) return false;
          if (orc == 0) {
            RecordReader r(om.h, om.where);
            std::vector<double> mat;
            if (std::int64_t{vi.nLevels} * (vi.nLevels - 1) > kMaxCount) return Bad(e, om.where, "coding matrix too large");
            if (!r.Doubles(std::int64_t{vi.nLevels} * (vi.nLevels - 1), &mat, e)) return false;
            cv.codingMatrix = Alloc<double>(pool, mat.size());
            std::copy(mat.begin(), mat.end(), cv.codingMatrix);
          }
        }
      }
    }
  }

  // Continuous variables (below the store root), by their stored position.
  std::vector<BoundVar> contVars;
  {
    Member cdir;
    std::vector<host::StoreEntry> entries;
    if (!ListOptional(rd->root, rd->name, "Contvars", &cdir, &entries, e)) return false;
    {
      const auto n = static_cast<std::int32_t>(entries.size());
      m->nCont = n;
      m->contVars = Alloc<lev::LevContVar>(pool, static_cast<std::size_t>(n));
      contVars.resize(static_cast<std::size_t>(n));
      std::vector<bool> seen(static_cast<std::size_t>(n), false);
      for (const auto& en : entries) {
        Member ent;
        if (!OpenEntry(cdir, en, &ent, e)) return false;
        StoredVarInfo vi;
        if (!ReadVarInfo(ent.h, ent.where, &vi, e)) return false;
        if (vi.position < 0 || vi.position >= n || seen[static_cast<std::size_t>(vi.position)]) {
          return Bad(e, ent.where + "/VarInfo", "position " + std::to_string(vi.position) + " among " + std::to_string(n) + " continuous variables");
        }
        seen[static_cast<std::size_t>(vi.position)] = true;
        BoundVar& bv = contVars[static_cast<std::size_t>(vi.position)];
        bv.name = NameUpToPoint(EntryName(en));
        bv.info = vi;
        m->contVars[vi.position].centre = vi.centre;
        m->contVars[vi.position].scale = vi.scale;
        m->contVars[vi.position].status = 2;
      }
    }
  }

  // Effects.
  if (m->nEffect > 0) {
    Member edir;
    {
      const int rc = OpenMember(model.h, model.where, "Effects", host::kStoreKindDir, 0, &edir, e);
      if (rc == host::kStoreNotFound) return Bad(e, edir.where, "the effects directory is missing");
      if (rc != 0) return false;
    }
    std::vector<host::StoreEntry> entries;
    if (!ListEntries(edir.h, edir.where, &entries, e)) return false;
    if (static_cast<std::int32_t>(entries.size()) != m->nEffect) {
      return Bad(e, edir.where, std::to_string(entries.size()) + " effects stored, the model has " + std::to_string(m->nEffect));
    }
    std::vector<EffectRecord> recs(static_cast<std::size_t>(m->nEffect));
    std::vector<bool> seen(static_cast<std::size_t>(m->nEffect), false);
    for (const auto& en : entries) {
      Member ent;
      if (!OpenEntry(edir, en, &ent, e)) return false;
      if (!ReadEffect(ent.h, ent.where, m->nEffect, &recs, &seen, e)) return false;
    }
    m->effects = Alloc<lev::LevEffect>(pool, static_cast<std::size_t>(m->nEffect));
    m->effVal = Alloc<lev::LevEffVal>(pool, static_cast<std::size_t>(m->nEffect));
    std::int64_t nParm = 0;
    for (int k = 0; k < m->nEffect; ++k) nParm += recs[static_cast<std::size_t>(k)].sizes[1];
    if (nParm > kMaxCount) return Bad(e, edir.where, "the effects have " + std::to_string(nParm) + " columns");
    m->nParm = static_cast<std::int32_t>(nParm);
    const bool fullRank = (m->flags & lev::kFullRank) != 0;
    for (int k = 0; k < m->nEffect; ++k) {
      EffectRecord& rc = recs[static_cast<std::size_t>(k)];
      lev::LevEffect& ef = m->effects[k];
      const std::string ew = edir.where + " (effect " + std::to_string(k) + ")";
      ef.firstCol = rc.sizes[0];
      ef.nCols = rc.sizes[1];
      ef.nClassCols = rc.sizes[2];
      ef.nCombos = rc.sizes[3];
      ef.allLevelsWidth = rc.sizes[4];
      ef.nClassIn = rc.sizes[7];
      ef.nContIn = rc.sizes[8];
      if (std::int64_t{ef.firstCol} + ef.nCols > m->nParm) {
        return Bad(e, ew, "columns " + std::to_string(ef.firstCol) + "+" + std::to_string(ef.nCols) + " beyond the " + std::to_string(m->nParm) + " parameters");
      }
      if (ef.nClassCols > ef.nCols) return Bad(e, ew, "more class columns than columns");
      // Crossed and nested split: from GLMEF when present, else all crossed.
      std::int32_t nCrossed = ef.nClassIn;
      if (rc.haveName) {
        if (static_cast<std::int32_t>(rc.crossed.size() + rc.nested.size()) != ef.nClassIn) {
          return Bad(e, ew, "the crossed and nested lists do not match the class list");
        }
        nCrossed = static_cast<std::int32_t>(rc.crossed.size());
      }
      for (std::int32_t v : rc.cont)
        if (v < 0 || v >= m->nCont) return Bad(e, ew, "continuous variable index " + std::to_string(v));
      for (std::int32_t v : rc.cls)
        if (v < 0 || v >= m->nClass) return Bad(e, ew, "class variable index " + std::to_string(v));
      ef.contList = Alloc<std::int32_t>(pool, rc.cont.size());
      std::copy(rc.cont.begin(), rc.cont.end(), ef.contList);
      ef.nCrossed = nCrossed;
      ef.nNested = ef.nClassIn - nCrossed;
      ef.crossedList = Alloc<std::int32_t>(pool, static_cast<std::size_t>(ef.nCrossed));
      ef.nestedList = Alloc<std::int32_t>(pool, static_cast<std::size_t>(ef.nNested));
      std::copy(rc.cls.begin(), rc.cls.begin() + ef.nCrossed, ef.crossedList);
      std::copy(rc.cls.begin() + ef.nCrossed, rc.cls.end(), ef.nestedList);
      if (!rc.combos.empty()) {
        for (std::size_t x = 0; x < rc.combos.size(); ++x) {
          const std::int32_t cvi = rc.cls[x % static_cast<std::size_t>(ef.nClassIn)];
          if (rc.combos[x] < 0 || rc.combos[x] >= m->classVars[cvi].nLevels) return Bad(e, ew, "a level combination names level " + std::to_string(rc.combos[x]));
        }
        ef.combos = Alloc<std::int32_t>(pool, rc.combos.size());
        std::copy(rc.combos.begin(), rc.combos.end(), ef.combos);
      } else {
        ef.nCombos = 0;
      }
      if (!rc.allLevels.empty()) {
        ef.allLevels = Alloc<std::int32_t>(pool, rc.allLevels.size());
        std::copy(rc.allLevels.begin(), rc.allLevels.end(), ef.allLevels);
      } else {
        ef.allLevels = ef.combos;
        ef.allLevelsWidth = ef.nClassIn;
      }
      ef.name = CopyText(pool, rc.name.empty() ? "Intercept" : rc.name);
      ef.nameLen = static_cast<std::int32_t>(rc.name.empty() ? 9 : rc.name.size());
      // The columns the design row writes must be the columns the effect owns.
      const int cols = lev::zlevedf(m, &ef);
      const std::int32_t stored = rc.sizes[2];
      if (cols != ef.nCols || ef.nClassCols != stored) {
        return Bad(e, ew, "the effect's levels give " + std::to_string(cols) + " columns, the store says " + std::to_string(ef.nCols));
      }
      if (!fullRank && ef.nCols > 0 && ef.nCombos != ef.nCols && ef.nClassIn > 0) {
        return Bad(e, ew, "the level combinations do not match the columns");
      }
    }
  }

  // Estimates and covariance.
  {
    Member fit;
    const int rc = OpenMember(model.h, model.where, "FitInfo", host::kStoreKindDir, 0, &fit, e);
    if (rc == host::kStoreNotFound) return Bad(e, fit.where, "the fit results are missing");
    if (rc != 0) return false;
    const std::int64_t p = m->nParm;
    for (int kind : {2, 3}) {
      Member obj;
      const char* nm = kind == 2 ? "Parameters" : "Covariance";
      if (!Required(fit.h, fit.where, nm, &obj, e)) return false;
      RecordReader r(obj.h, obj.where);
      std::int64_t size = 0, count = 0;
      if (!r.Long(&size, e) || !r.Long(&count, e)) return false;
      const std::int64_t want = kind == 2 ? p : p * (p + 1) / 2;
      if (size != 8) return Bad(e, obj.where, "element size " + std::to_string(size) + ", not 8");
      if (count != want) return Bad(e, obj.where, std::to_string(count) + " elements stored, the model needs " + std::to_string(want));
      if (!r.Doubles(count, kind == 2 ? &out->estimates : &out->covariance, e)) return false;
    }
  }

  // Parameter names and labels (optional): one counted text per parameter.
  for (const auto& [member, into] : {std::pair<const char*, std::vector<std::string>*>{"ParmNames", &out->parmNames},
                                     std::pair<const char*, std::vector<std::string>*>{"ParmLabels", &out->parmLabels}}) {
    Member pn;
    const int rc = OpenMember(dir, where, member, host::kStoreKindRecord, 0, &pn, e);
    if (rc != 0 && rc != host::kStoreNotFound) return false;
    into->clear();
    if (rc == 0) {
      RecordReader r(pn.h, pn.where);
      for (int j = 0; j < m->nParm; ++j) {
        std::string t;
        if (!r.CountedText(&t, 4096, e)) return false;
        into->push_back(std::move(t));
      }
    }
  }
  out->model = m;
  rd->classVars = std::move(classVars);
  rd->contVars = std::move(contVars);
  return true;
}

std::string FormatByValue(const host::VarDesc& v, double num, const char* text, int textLen) {
  char buf[400];
  const auto& ops = host::Ops();
  int n;
  if (v.type == 2) {
    if (v.hasFormat != 0 && v.format != nullptr) {
      n = ops.formatText(v.format, v.formatLen, v.fmtWidth, text, textLen, buf, sizeof buf);
    } else {
      n = std::clamp(textLen, 0, static_cast<int>(sizeof buf));
      if (n > 0) std::memcpy(buf, text, static_cast<std::size_t>(n));
    }
  } else if (v.hasFormat != 0 && v.format != nullptr) {
    n = ops.formatNumber(v.format, v.formatLen, v.fmtWidth, v.fmtDecimals, num, buf, sizeof buf);
  } else {
    n = ops.formatNumber("BEST", 4, 12, 0, num, buf, sizeof buf);
  }
  std::string s(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

StoreReader::~StoreReader() {
  if (root != nullptr) host::xysclos(root, host::kStoreKeep);
  if (groupPool != nullptr) host::Ops().poolDelete(groupPool);
}

void LogStoreError(StoreReader* r, const StoreError& e) {
  r->highestLevel = std::max(r->highestLevel, e.status < 0 ? 1012 : 4);
  if (r->quiet) return;
  host::xpmlog(1054, 302, r->name, e.what, e.where);
}

}  // namespace kav::store
