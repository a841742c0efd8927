// Checked reading of store members, the stored variable record, and the loading of one group's
// model (model description, effects, classification levels, continuous variables, parameter
// names, estimates and covariance) into levelization records. Every count, length, position and
// index read from the store is checked before it is used; a failure names the member path.
#include "store/store_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>

#include "fit/aft_distribution.h"
#include "numeric/missing.h"
#include "records/codes.h"

namespace kav::store {

namespace {

// Copies the raw bytes of v to offset `at`. Using memcpy lets the packed record hold fields at any
// offset, without alignment or aliasing concerns.
template <typename T>
void Put(char* out, int at, T v) {
  std::memcpy(out + at, &v, sizeof v);
}
// The inverse of Put: reads a T from any byte offset of the record.
template <typename T>
T Get(const char* in, int at) {
  T v;
  std::memcpy(&v, in + at, sizeof v);
  return v;
}

// Records a content error (status kStoreBadType) with its member path and reason, and returns
// false so that callers can write `return Bad(...)`.
bool Bad(StoreError* e, const std::string& where, std::string what) {
  e->status = host::kStoreBadType;
  e->where = where;
  e->what = std::move(what);
  return false;
}

// Returns zeroed pool memory for n elements. A count of zero gives null without allocating. A
// failed allocation logs the general out-of-memory message and calls host::xexit(1016).
template <typename T>
T* Alloc(host::Pool* pool, std::size_t n) {
  if (n == 0) return nullptr;
  void* p = host::Ops().poolAlloc(pool, n * sizeof(T), host::kAllocZeroed);
  if (p == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    host::xexit(1016);
  }
  return static_cast<T*>(p);
}

// The allocation is one byte longer than the text and zeroed, so the copy ends in a terminating
// zero. An empty text still gets a one-byte buffer.
char* CopyText(host::Pool* pool, std::string_view s) {
  char* p = Alloc<char>(pool, s.size() + 1);
  std::memcpy(p, s.data(), s.size());
  return p;
}

// A number as messages show it: "NaN", "infinity", or the value.
std::string NumberText(double x) {
  // NaN and infinities are named in words. Other values use %.6g, up to six significant digits:
  // 0.000123456789 prints as 0.000123457.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "infinity" : "-infinity";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

std::string EntryName(const host::StoreEntry& e) {
  // A negative stored name length gives an empty name rather than a bad string length.
  return std::string(e.name, static_cast<std::size_t>(std::max(e.nameLen, 0)));
}

// The part of an entry name before its last point ("age.0" -> "age").
std::string NameUpToPoint(const std::string& s) {
  // Only the last point counts: "a.b.3" gives "a.b", and a name without a point is returned whole.
  const auto p = s.rfind('.');
  return p == std::string::npos ? s : s.substr(0, p);
}

}  // namespace

// Lays the fields out at fixed offsets in a record of kVarInfoBytes. The zero fill first leaves
// every byte no field covers at zero, so equal descriptions pack to equal bytes.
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
  // The format name takes bytes 32..63, padded with blanks. At most 32 of its characters are
  // copied, and a negative length copies none.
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

// Reads the same offsets Pack writes. The format-name length is clamped to 0..32, then trailing
// blanks of the padded name are dropped to give its true length.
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
  // All 32 bytes are copied, but only the first fmtNameLen of them belong to the name.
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
  // A zero return is success. Any other code is kept as the status, with this reader's member path
  // and the host's text for the last store error.
  if (rc == 0) return true;
  e->status = rc;
  e->where = where_;
  e->what = host::xyserr();
  return false;
}
// Each typed read asks xysread for one value matching its destination: "i" into a 32-bit integer,
// "l" into a 64-bit one, "d" into a double, "c" into a byte.
bool RecordReader::Int(std::int32_t* v, StoreError* e) { return Check(host::xysread(h_, "i", v), e); }
bool RecordReader::Long(std::int64_t* v, StoreError* e) { return Check(host::xysread(h_, "l", v), e); }
bool RecordReader::Double(double* v, StoreError* e) { return Check(host::xysread(h_, "d", v), e); }
bool RecordReader::Byte(char* v, StoreError* e) { return Check(host::xysread(h_, "c", v), e); }
bool RecordReader::Bytes(std::int64_t n, void* dst, StoreError* e) {
  // A negative count, or one above kMaxCount * 8 bytes, is refused before any read; this also
  // bounds Ints and Doubles. The count goes into a type string, "40b" for 40 bytes.
  if (n < 0 || n > kMaxCount * 8LL) return Bad(e, where_, "a byte count of " + std::to_string(n));
  char types[32];
  host::xpsstr(types, sizeof types, "%lldb", static_cast<long long>(n));
  return Check(host::xysread(h_, types, dst), e);
}
// Reads one integer and requires lo <= value <= hi. The message gives the value and the range, as
// in "the lag is -1, outside 0..N".
bool RecordReader::Count(std::int32_t* v, std::int32_t lo, std::int32_t hi, const char* what, StoreError* e) {
  if (!Int(v, e)) return false;
  if (*v < lo || *v > hi) {
    return Bad(e, where_, std::string(what) + " is " + std::to_string(*v) + ", outside " + std::to_string(lo) +
                              ".." + std::to_string(hi));
  }
  return true;
}
// The vector is sized before the read so the 4-byte elements land in its storage. A count of zero
// reads nothing and leaves the vector empty.
bool RecordReader::Ints(std::int32_t n, std::vector<std::int32_t>* out, StoreError* e) {
  if (n < 0 || n > kMaxCount) return Bad(e, where_, "an integer count of " + std::to_string(n));
  out->assign(static_cast<std::size_t>(n), 0);
  return n == 0 || Bytes(std::int64_t{n} * 4, out->data(), e);
}
// The count is bounded by kMaxCount before it is multiplied by 8, so the byte count cannot
// overflow; 3 numbers read 24 bytes.
bool RecordReader::Doubles(std::int64_t n, std::vector<double>* out, StoreError* e) {
  if (n < 0 || n > kMaxCount) return Bad(e, where_, "a count of " + std::to_string(n) + " numbers");
  out->assign(static_cast<std::size_t>(n), 0.0);
  return n == 0 || Bytes(n * 8, out->data(), e);
}
// A stored length of -1 is accepted and, like 0, gives an empty text without reading bytes. A
// length above maxLen is damage.
bool RecordReader::CountedText(std::string* out, std::int32_t maxLen, StoreError* e) {
  std::int32_t n = 0;
  if (!Count(&n, -1, maxLen, "a text length", e)) return false;
  out->assign(static_cast<std::size_t>(std::max(n, 0)), ' ');
  return n <= 0 || Bytes(n, out->data(), e);
}

int OpenMember(host::StoreHandle* parent, const std::string& parentWhere, std::string_view name, int kind,
               int instance, Member* out, StoreError* e) {
  // The member path is set before the open, so even a missing member has a path for messages.
  out->where = parentWhere + "/" + std::string(name);
  const int rc = host::xysopen(parent, &out->h, name.data(), static_cast<int>(name.size()), &instance, kind);
  // Not-found is returned without touching e, so each caller decides whether absence is an error.
  // Any other failure fills e with the host's message.
  if (rc != 0 && rc != host::kStoreNotFound) {
    e->status = rc;
    e->where = out->where;
    e->what = host::xyserr();
  }
  return rc;
}

// Reads entries until the end-of-directory code; a read error fills e. A directory with more than
// kMaxCount entries is treated as damage.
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

// An absent directory is not an error: the list is empty and the result true, so a model without
// class or continuous variables reads as having none.
bool ListOptional(host::StoreHandle* parent, const std::string& where, std::string_view name, Member* dir,
                  std::vector<host::StoreEntry>* entries, StoreError* e) {
  entries->clear();
  const int rc = OpenMember(parent, where, name, host::kStoreKindDir, 0, dir, e);
  if (rc == host::kStoreNotFound) return true;
  return rc == 0 && ListEntries(dir->h, dir->where, entries, e);
}

// Every listed entry must itself be a directory. A not-found result leaves e at kStoreOk, so a
// "not a directory" error is recorded here; a host error already in e is kept.
bool OpenEntry(const Member& dir, const host::StoreEntry& entry, Member* out, StoreError* e) {
  const std::string name(entry.name, static_cast<std::size_t>(std::max(entry.nameLen, 0)));
  if (OpenMember(dir.h, dir.where, name, host::kStoreKindDir, 0, out, e) == 0) return true;
  if (e->status == host::kStoreOk) {
    e->status = host::kStoreBadType;
    e->where = out->where;
    e->what = "the entry is not a directory";
  }
  return false;
}

namespace {

// Opens a required record; a missing one is an error.
bool Required(host::StoreHandle* parent, const std::string& where, const char* name, Member* m, StoreError* e) {
  // Turns the not-found result that OpenMember leaves unreported into an error naming the missing
  // member.
  const int rc = OpenMember(parent, where, name, host::kStoreKindRecord, 0, m, e);
  if (rc == host::kStoreNotFound) return Bad(e, m->where, "the member is missing");
  return rc == 0;
}

}  // namespace

// The VarInfo record starts with its own length, which must be kVarInfoBytes. The packed
// description follows; only numeric or character types with lengths 1..32767 pass.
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
  if (info->type != kVarNumeric && info->type != kVarCharacter) return Bad(e, m.where, "unknown variable type " + std::to_string(info->type));
  if (info->length < 1 || info->length > 32767) return Bad(e, m.where, "variable length " + std::to_string(info->length));
  return true;
}

namespace {

// What one Effects entry holds before it is checked against the model: the GLMEF name and its
// crossed and nested class lists, the ten Sizes integers, and the variable, level and
// effect-variable lists.
struct EffectRecord {
  std::string name;
  std::vector<std::int32_t> crossed, nested, cont, cls, combos, allLevels, eftList;
  // As BuildEffect uses them: [0] first column, [1] columns, [2] class columns, [3] level
  // combinations, [4] width of the all-levels rows, [7] class inputs, [8] continuous inputs, [9]
  // effect-variable inputs.
  std::int32_t sizes[10] = {};
  // haveName is set only when a GLMEF record was read; BuildEffect then takes the crossed and
  // nested split from it.
  bool haveSizes = false, haveName = false;
};

bool ReadEffect(host::StoreHandle* dir, const std::string& where, std::int32_t nEffect, std::vector<EffectRecord>* effects,
                std::vector<bool>* seen, StoreError* e) {
  // k stays -1 when there is no GLMEF record, so the Sizes position is then taken without
  // comparison.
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
      // Four counted integer lists follow the name. Only the first two, crossed and nested, are
      // kept; the other two are read into `spare` to move through the record.
      std::vector<std::int32_t>* lists[4] = {&rec.crossed, &rec.nested, nullptr, nullptr};
      std::vector<std::int32_t> spare;
      for (auto* l : lists) {
        std::int32_t n = 0;
        if (!r.Count(&n, 0, kMaxCount, "a list length", e) || !r.Ints(n, l != nullptr ? l : &spare, e)) return false;
      }
      // Three trailing integers end the GLMEF record; they are read but not kept.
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
  // Sizes holds the effect position, ten integers and two bytes, read in that order.
  for (auto& s : rec.sizes)
    if (!r.Int(&s, e)) return false;
  char c1, c2;
  if (!r.Byte(&c1, e) || !r.Byte(&c2, e)) return false;
  rec.haveSizes = true;
  const std::int32_t nCombos = rec.sizes[3], nClassIn = rec.sizes[7], nContIn = rec.sizes[8], nEftIn = rec.sizes[9];
  // Every size used later is bounded to 0..kMaxCount before any product of them is formed.
  for (std::int32_t v : {rec.sizes[0], rec.sizes[1], rec.sizes[2], nCombos, rec.sizes[4], nClassIn, nContIn, nEftIn}) {
    if (v < 0 || v > kMaxCount) return Bad(e, m.where, "a size of " + std::to_string(v));
  }
  // Effect-variable inputs are listed in EftVarInfo/EfCt; with a positive count the list must
  // exist and hold exactly that many indexes.
  if (nEftIn > 0) {
    Member info;
    const int rc = OpenMember(dir, where, "EftVarInfo", host::kStoreKindDir, 0, &info, e);
    if (rc == host::kStoreNotFound) return Bad(e, info.where, "the effect's effect-variable list is missing");
    if (rc != 0) return false;
    Member l;
    if (!Required(info.h, info.where, "EfCt", &l, e)) return false;
    RecordReader rl(l.h, l.where);
    if (!rl.Ints(nEftIn, &rec.eftList, e)) return false;
  }
  // The duplicate check runs once the Sizes position is known. Since every position is below
  // nEffect, each slot of `effects` is filled by one entry at most.
  if ((*seen)[static_cast<std::size_t>(k)]) return Bad(e, m.where, "effect " + std::to_string(k) + " is stored twice");
  (*seen)[static_cast<std::size_t>(k)] = true;
  // varLists holds the continuous list and then the class list; their lengths must equal sizes [8]
  // and [7].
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
    // Levels holds nCombos rows of nClassIn level indexes. The product is checked in 64 bits
    // before the 32-bit product is formed for the read: 4 combinations of 2 variables are 8
    // integers.
    if (std::int64_t{nCombos} * nClassIn > kMaxCount) return Bad(e, l.where, "too many level combinations");
    if (!rl.Ints(nCombos * nClassIn, &rec.combos, e)) return false;
  }
  const std::int32_t perCol = rec.sizes[4], nCols = rec.sizes[1];
  // LevelsAll is optional. When it is absent, BuildEffect uses the level combinations and the
  // class-input count in its place.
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

// Opens an optional member of `kind`: true with m->h null when it is absent.
bool Optional(host::StoreHandle* parent, const std::string& where, const char* name, int kind, Member* m,
              StoreError* e) {
  // A missing member is reported as success with a null handle, so callers test m->h before
  // reading.
  const int rc = OpenMember(parent, where, name, kind, 0, m, e);
  if (rc == host::kStoreNotFound) {
    m->h = nullptr;
    return true;
  }
  return rc == 0;
}

// Columns of a polynomial of degree d in n members: the monomials of degree 1..d, counted
// without overflow (a count beyond kMaxCount is returned as kMaxCount + 1).
std::int64_t PolyColumns(std::int32_t n, std::int32_t d) {
  // ofDegree is C(n + k - 1, k), the number of monomials of degree k; the division by k is exact.
  // For n = 2, d = 2: degree 1 gives 2 and degree 2 gives 3, so 5 columns (x, y, x², xy, y²).
  std::int64_t total = 0, ofDegree = 1;  // C(n + k - 1, k)
  for (std::int32_t k = 1; k <= d; ++k) {
    ofDegree = ofDegree * (n + k - 1) / k;
    total += ofDegree;
    // Returning as soon as a count passes kMaxCount keeps later products from overflowing.
    if (ofDegree > kMaxCount || total > kMaxCount) return std::int64_t{kMaxCount} + 1;
  }
  return total;
}

// Spline controls of effect variable ev (entry `ent`): knots as placed on the fitting data, so
// that other data get exactly the fitting-time columns. The columns per member follow from the
// knot count, the degree and the basis; every list must give the stored count.
bool ReadSpline(const Member& ent, lev::LevEftVar* ev, host::Pool* pool, StoreError* e) {
  // The SplineControl directory is required for a spline that is not an alias.
  Member c;
  {
    const int rc = OpenMember(ent.h, ent.where, "SplineControl", host::kStoreKindDir, 0, &c, e);
    if (rc == host::kStoreNotFound) return Bad(e, c.where, "the spline controls are missing");
    if (rc != 0) return false;
  }
  // The control block is zeroed pool memory, so a field no record sets, such as multiLevel when
  // its record is absent, stays null or zero.
  auto* sp = Alloc<lev::SplineControl>(pool, 1);
  {
    Member r;
    if (!Required(c.h, c.where, "Sizes", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    // Sizes gives, in order: first and last level, requested knots, total knots, degree (0..64),
    // columns per member (at least 1), and the lower and upper boundary. totalKnots is replaced
    // later by the count actually read.
    if (!rr.Int(&sp->levelFirst, e) || !rr.Int(&sp->levelLast, e) || !rr.Int(&sp->nKnotsRequested, e) ||
        !rr.Int(&sp->totalKnots, e) || !rr.Count(&sp->degree, 0, 64, "the spline degree", e) ||
        !rr.Count(&sp->colsPerVar, 1, kMaxCount, "the columns per member", e) || !rr.Double(&sp->lowerBoundary, e) ||
        !rr.Double(&sp->upperBoundary, e)) {
      return false;
    }
  }
  {
    Member r;
    if (!Required(c.h, c.where, "Flags", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    // Seven flag bytes, each copied to its own field, then checked for known values.
    char f[7];
    for (char& x : f)
      if (!rr.Byte(&x, e)) return false;
    sp->natural = static_cast<std::uint8_t>(f[0]);
    sp->splitMembers = static_cast<std::uint8_t>(f[1]);
    sp->knotMethod = static_cast<std::uint8_t>(f[2]);
    sp->bspline = static_cast<std::uint8_t>(f[3]);
    sp->linear = static_cast<std::uint8_t>(f[4]);
    sp->dataBoundary = static_cast<std::uint8_t>(f[5]);
    sp->aliasMembers = static_cast<std::uint8_t>(f[6]);
    // bspline: 1 B-spline basis, 2 truncated power basis (natural: restricted cubic).
    if (sp->natural > 1 || sp->splitMembers > 1 || sp->bspline < 1 || sp->bspline > 2 || sp->linear > 2) {
      return Bad(e, r.where, "unknown spline flags");
    }
    // The natural (restricted cubic) form only goes with the truncated power basis.
    if (sp->natural && sp->bspline == 1) return Bad(e, r.where, "a spline cannot be both natural and a B-spline");
  }
  {
    Member r;
    // multiLevel is optional; when its record is absent the pointer stays null.
    if (!Optional(c.h, c.where, "multiLevel", host::kStoreKindRecord, &r, e)) return false;
    if (r.h != nullptr) {
      RecordReader rr(r.h, r.where);
      sp->multiLevel = Alloc<std::int32_t>(pool, 1);
      if (!rr.Int(sp->multiLevel, e)) return false;
    }
  }
  Member r;
  if (!Required(c.h, c.where, "KnotsForVar", &r, e)) return false;
  RecordReader rr(r.h, r.where);
  const std::int32_t nMem = ev->nContMembers;
  std::int32_t lists = 0;
  // There must be one knot list per continuous member. A spline with split members may have only
  // one member.
  if (!rr.Count(&lists, nMem, nMem, "the number of knot lists", e)) return false;
  if (nMem < 1 || (sp->splitMembers && nMem != 1)) return Bad(e, r.where, "the spline has " + std::to_string(nMem) + " members");
  sp->nKnots = Alloc<std::int32_t>(pool, static_cast<std::size_t>(nMem));
  sp->knots = Alloc<double*>(pool, static_cast<std::size_t>(nMem));
  const int g = sp->degree;
  std::int64_t total = 0;
  for (std::int32_t j = 0; j < nMem; ++j) {
    std::int32_t kn = 0;
    // A B-spline needs at least twice its degree in knots, and at least 2: degree 3 needs 6,
    // degree 0 needs 2.
    const std::int32_t least = sp->bspline == 1 ? 2 * std::max(g, 1) : 0;
    if (!rr.Count(&kn, least, kMaxCount, "a knot count", e)) return false;
    std::vector<double> u;
    if (!rr.Doubles(kn, &u, e)) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      // Knots must be finite and non-decreasing; a natural spline also forbids repeated knots.
      if (!std::isfinite(u[i]) || (i > 0 && (u[i] < u[i - 1] || (sp->natural && u[i] == u[i - 1])))) {
        return Bad(e, r.where, "the knots of member " + std::to_string(j) + " are not finite and ascending");
      }
    }
    // For example, a B-spline of degree 3 with 8 knots gives 8 + 1 - 3 = 6 columns. A natural
    // spline with 5 knots and linear 1 gives 3 + 1 = 4. A truncated power basis of degree 3 with 4
    // knots and linear 2 gives 4 + 3 + 1 = 8.
    const std::int64_t per = sp->bspline == 1 ? (g == 0 ? kn : kn + 1 - g)
                             : sp->natural ? std::max(kn - 2, 0) + (sp->linear >= 1 ? 1 : 0) + (sp->linear == 2 ? 1 : 0)
                                           : kn + (sp->linear >= 1 ? g : 0) + (sp->linear == 2 ? 1 : 0);
    if (per != sp->colsPerVar) {
      return Bad(e, r.where, std::to_string(kn) + " knots give " + std::to_string(per) + " columns, the store says " +
                                 std::to_string(sp->colsPerVar));
    }
    sp->nKnots[j] = kn;
    // At least one element is allocated, so a member with an empty knot list still gets a non-null
    // pointer.
    sp->knots[j] = Alloc<double>(pool, std::max<std::size_t>(u.size(), 1));
    std::copy(u.begin(), u.end(), sp->knots[j]);
    total += kn;
  }
  // All members together must give the effect variable's columns: 2 members of 6 columns need
  // nCols 12.
  if (std::int64_t{sp->colsPerVar} * nMem != ev->nCols) {
    return Bad(e, r.where, "the spline gives " + std::to_string(std::int64_t{sp->colsPerVar} * nMem) + " columns, the effect variable has " +
                               std::to_string(ev->nCols));
  }
  // totalKnots becomes the sum of the knot counts read, capped at kMaxCount.
  sp->totalKnots = static_cast<std::int32_t>(std::min<std::int64_t>(total, kMaxCount));
  ev->spline = sp;
  return true;
}

// Polynomial controls: degree, standardization and its constants from the fitting data; the
// term tables follow from the degree and the member count.
bool ReadPoly(const Member& ent, lev::LevEftVar* ev, host::Pool* pool, StoreError* e) {
  Member c;
  {
    const int rc = OpenMember(ent.h, ent.where, "PolyControl", host::kStoreKindDir, 0, &c, e);
    if (rc == host::kStoreNotFound) return Bad(e, c.where, "the polynomial controls are missing");
    if (rc != 0) return false;
  }
  auto* pc = Alloc<lev::PolyControl>(pool, 1);
  // n, the continuous member count, sizes the centre and scale arrays and must match the counts
  // the records give.
  const std::int32_t n = ev->nContMembers;
  {
    Member r;
    if (!Required(c.h, c.where, "Sizes", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    std::int32_t members = 0, cols = 0, spare = 0;
    // Sizes gives the degree (1..64), then the member and column counts, which must equal the
    // effect variable's, then two integers that are skipped.
    if (!rr.Count(&pc->degree, 1, 64, "the polynomial degree", e) || !rr.Count(&members, n, n, "the member count", e) ||
        !rr.Count(&cols, ev->nCols, ev->nCols, "the column count", e) || !rr.Int(&spare, e) || !rr.Int(&spare, e)) {
      return false;
    }
    if (n < 1) return Bad(e, r.where, "the polynomial has no member");
    // Degree 2 in 2 members must give 5 columns; any other stored column count is damage.
    if (PolyColumns(n, pc->degree) != ev->nCols) {
      return Bad(e, r.where, "degree " + std::to_string(pc->degree) + " in " + std::to_string(n) + " members does not give " +
                                 std::to_string(ev->nCols) + " columns");
    }
  }
  {
    Member r;
    if (!Required(c.h, c.where, "Flags", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    char f[6];
    for (char& x : f)
      if (!rr.Byte(&x, e)) return false;
    // Only the second of the six flag bytes is kept: the standardization code 0..3.
    if (f[1] < 0 || f[1] > 3) return Bad(e, r.where, "standardization code " + std::to_string(f[1]));
    pc->standardize = static_cast<std::uint8_t>(f[1]);
  }
  const auto nn = static_cast<std::size_t>(n);
  pc->means = Alloc<double>(pool, nn);
  pc->scales = Alloc<double>(pool, nn);
  // Defaults before any stored values: centres 0 (zeroed memory) and scales 1, so members without
  // a stored centre or scale keep these.
  std::fill(pc->scales, pc->scales + nn, 1.0);
  if (pc->standardize != 0) {
    Member r;
    if (!Required(c.h, c.where, "CenterScale", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    // Bit 1 of the code reads the centres and bit 2 the scales, in that order. Code 3 reads both,
    // code 2 only scales. Scales must be positive and centres finite.
    for (int part : {1, 2}) {
      if ((pc->standardize & part) == 0) continue;
      std::int32_t cnt = 0;
      std::vector<double> v;
      if (!rr.Count(&cnt, n, n, part == 1 ? "the number of centres" : "the number of scales", e) || !rr.Doubles(cnt, &v, e)) return false;
      for (double x : v) {
        if (!std::isfinite(x) || (part == 2 && !(x > 0))) {
          return Bad(e, r.where, part == 1 ? "a centre is not finite" : "a scale is not a positive number");
        }
      }
      std::copy(v.begin(), v.end(), part == 1 ? pc->means : pc->scales);
    }
  }
  ev->poly = pc;
  // The term tables built from the degree and the members must give the stored column count.
  if (lev::zlevPolyTermTables(ev, pool) != ev->nCols) return Bad(e, c.where, "the term tables do not give the stored columns");
  return true;
}

// Lag controls: the subject and period variables (class variables of the model) and the table
// of the lagged variable's level per subject and period, as the fitting data gave them.
bool ReadLag(const Member& ent, lev::LevModel* m, lev::LevEftVar* ev, host::Pool* pool, StoreError* e) {
  Member c;
  {
    const int rc = OpenMember(ent.h, ent.where, "LagControl", host::kStoreKindDir, 0, &c, e);
    if (rc == host::kStoreNotFound) return Bad(e, c.where, "the lag controls are missing");
    if (rc != 0) return false;
  }
  auto* lc = Alloc<lev::LagControl>(pool, 1);
  std::int32_t nSubjects = 0;
  char hasTable = 0;
  {
    Member r;
    if (!Required(c.h, c.where, "Scalars", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    // Scalars gives, in order: the lag (at least 0), the number of WITHIN variables (1..nClass),
    // the period and lagged variable indexes, the period count, the switch variable and the number
    // of subjects.
    if (!rr.Count(&lc->lag, 0, kMaxCount, "the lag", e) || !rr.Count(&lc->nSubjectVars, 1, m->nClass, "the number of WITHIN variables", e) ||
        !rr.Count(&lc->timeVar, 0, m->nClass - 1, "the period variable", e) ||
        !rr.Count(&lc->laggedVar, 0, m->nClass - 1, "the lagged variable", e) || !rr.Int(&lc->nTimes, e) ||
        !rr.Int(&lc->switchVar, e) || !rr.Count(&nSubjects, 0, kMaxCount, "the number of subjects", e)) {
      return false;
    }
    // The period count must equal the period variable's levels.
    if (lc->nTimes != m->classVars[lc->timeVar].nLevels) {
      return Bad(e, r.where, std::to_string(lc->nTimes) + " periods, the period variable has " + std::to_string(m->classVars[lc->timeVar].nLevels) + " levels");
    }
    const std::int32_t nl = m->classVars[lc->laggedVar].nLevels;
    // A lagged variable with 4 levels needs 3 columns under full rank and 4 otherwise.
    if (ev->nCols != ((m->flags & lev::kFullRank) != 0 ? std::max(nl - 1, 0) : nl)) {
      return Bad(e, r.where, "the lagged variable's levels do not give the effect variable's columns");
    }
  }
  {
    Member r;
    if (!Required(c.h, c.where, "Flags", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    char invalid = 0;
    // Two flag bytes: whether the lag is marked invalid, and whether a subject table follows.
    if (!rr.Byte(&invalid, e) || !rr.Byte(&hasTable, e)) return false;
    lc->invalid = invalid != 0 ? 1 : 0;
  }
  {
    Member r;
    if (!Required(c.h, c.where, "Vectors", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    std::vector<std::int32_t> vars;
    if (!rr.Ints(lc->nSubjectVars, &vars, e)) return false;
    for (std::int32_t v : vars)
      if (v < 0 || v >= m->nClass) return Bad(e, r.where, "WITHIN variable index " + std::to_string(v));
    lc->subjectVars = Alloc<std::int32_t>(pool, vars.size());
    std::copy(vars.begin(), vars.end(), lc->subjectVars);
  }
  // current starts at -1, where the zeroed allocation would leave 0.
  lc->current = -1;
  ev->lag = lc;
  // Without a table the lag keeps only its controls, and the model's hasLagTerms stays unset.
  if (hasTable == 0) return true;
  auto* tab = Alloc<lev::LagSubjectTable>(pool, 1);
  tab->nSubjects = nSubjects;
  // With one WITHIN variable, its levels are the subjects. With several, withinTree lists one key
  // row per subject.
  if (lc->nSubjectVars == 1) {
    if (nSubjects != m->classVars[lc->subjectVars[0]].nLevels) return Bad(e, c.where + "/Scalars", "the subjects are not the WITHIN variable's levels");
  } else {
    Member r;
    if (!Required(c.h, c.where, "withinTree", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    std::int32_t n = 0, width = 0;
    if (!rr.Count(&n, nSubjects, nSubjects, "the number of subject keys", e) ||
        !rr.Count(&width, lc->nSubjectVars, lc->nSubjectVars, "the subject key width", e)) {
      return false;
    }
    // The product of keys and width is checked in 64 bits before the 32-bit count is formed for
    // the read.
    if (std::int64_t{n} * width > kMaxCount) return Bad(e, r.where, "too many subject keys");
    std::vector<std::int32_t> rows;
    if (!rr.Ints(n * width, &rows, e)) return false;
    const auto w = static_cast<std::size_t>(width);
    // Each key row holds one level per WITHIN variable in order. With width 2, rows[5] is the
    // second variable's level for subject 2 (0-based) and is checked against that variable's level
    // count.
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::int32_t nl = m->classVars[lc->subjectVars[k % w]].nLevels;
      if (rows[k] < 0 || rows[k] >= nl) return Bad(e, r.where, "a subject key names level " + std::to_string(rows[k]));
    }
    // Adjacent rows must be strictly ascending in lexicographic order, so two subjects with equal
    // keys also fail.
    for (std::size_t s = 1; s < static_cast<std::size_t>(n); ++s) {
      if (!std::lexicographical_compare(rows.begin() + static_cast<std::ptrdiff_t>((s - 1) * w), rows.begin() + static_cast<std::ptrdiff_t>(s * w),
                                        rows.begin() + static_cast<std::ptrdiff_t>(s * w), rows.begin() + static_cast<std::ptrdiff_t>((s + 1) * w))) {
        return Bad(e, r.where, "the subject keys are not in ascending order");
      }
    }
    auto* keys = Alloc<lev::LagSubjectKeys>(pool, 1);
    keys->n = n;
    keys->width = width;
    keys->rows = Alloc<std::int32_t>(pool, std::max<std::size_t>(rows.size(), 1));
    std::copy(rows.begin(), rows.end(), keys->rows);
    tab->tree = keys;
  }
  Member r;
  if (!Required(c.h, c.where, "Subjects", &r, e)) return false;
  RecordReader rr(r.h, r.where);
  std::int32_t s = 0;
  if (!rr.Count(&s, nSubjects, nSubjects, "the number of subjects", e)) return false;
  // One cell per subject and period, with at least one period per subject: 10 subjects and 4
  // periods make 40 cells.
  const std::int64_t cells = std::int64_t{s} * std::max(lc->nTimes, 1);
  if (cells > kMaxCount) return Bad(e, r.where, "too many subject periods");
  std::vector<std::int32_t> table;
  if (!rr.Ints(static_cast<std::int32_t>(cells), &table, e)) return false;
  const std::int32_t nl = m->classVars[lc->laggedVar].nLevels;
  // Entries run from 0 to nl, and the message reports entry x as level x - 1, so a stored entry is
  // one above the level it names.
  for (std::int32_t x : table)
    if (x < 0 || x > nl) return Bad(e, r.where, "a period holds level " + std::to_string(x - 1) + " of a variable with " + std::to_string(nl));
  tab->table = Alloc<std::int32_t>(pool, std::max<std::size_t>(table.size(), 1));
  std::copy(table.begin(), table.end(), tab->table);
  lc->primary = tab;
  // hasLagTerms is set only once a subject table has loaded.
  m->hasLagTerms = 1;
  return true;
}

// A multimember variable: per class member the column of each level (mmMap), and the column
// labels (LevNames, optional).
bool ReadMultimember(const Member& ent, lev::LevModel* m, lev::LevEftVar* evp, host::Pool* pool, StoreError* e) {
  lev::LevEftVar& ev = *evp;
  // Continuous members act as weights here: there are either none or one per class member.
  if (ev.nContMembers != 0 && ev.nContMembers != ev.nClassMembers) {
    return Bad(e, ent.where + "/varLists", "the weights do not match the members");
  }
  Member r;
  if (!Required(ent.h, ent.where, "mmMap", &r, e)) return false;
  RecordReader rr(r.h, r.where);
  // mmMap holds one map per class member, as long as that variable's level count, giving each
  // level a column in 0..nCols-1.
  ev.levelToCol = Alloc<std::int32_t*>(pool, static_cast<std::size_t>(ev.nClassMembers));
  for (int u = 0; u < ev.nClassMembers; ++u) {
    const std::int32_t nl = m->classVars[ev.classMembers[u]].nLevels;
    std::vector<std::int32_t> map;
    if (!rr.Ints(nl, &map, e)) return false;
    for (std::int32_t c : map)
      if (c < 0 || c >= ev.nCols) return Bad(e, r.where, "a level maps to column " + std::to_string(c) + " of " + std::to_string(ev.nCols));
    // At least one element is allocated, so a class member without levels still gets a non-null
    // map.
    ev.levelToCol[u] = Alloc<std::int32_t>(pool, static_cast<std::size_t>(std::max(nl, 1)));
    std::copy(map.begin(), map.end(), ev.levelToCol[u]);
  }
  Member ln;
  if (!Optional(ent.h, ent.where, "LevNames", host::kStoreKindRecord, &ln, e)) return false;
  if (ln.h != nullptr) {
    RecordReader rl(ln.h, ln.where);
    std::int32_t n = 0;
    std::vector<std::int32_t> lens;
    // LevNames must hold one label per column: first all the lengths, then the label bytes in
    // column order.
    if (!rl.Count(&n, ev.nCols, ev.nCols, "the number of column labels", e) || !rl.Ints(n, &lens, e)) return false;
    ev.colLabels = Alloc<char*>(pool, lens.size());
    ev.colLabelLen = Alloc<std::int32_t>(pool, lens.size());
    ev.maxLabelLen = 0;
    for (std::size_t c = 0; c < lens.size(); ++c) {
      if (lens[c] < 0 || lens[c] > 32767) return Bad(e, ln.where, "a column label length of " + std::to_string(lens[c]));
      std::string t(static_cast<std::size_t>(lens[c]), ' ');
      if (lens[c] > 0 && !rl.Bytes(lens[c], t.data(), e)) return false;
      ev.colLabels[c] = CopyText(pool, t);
      ev.colLabelLen[c] = lens[c];
      // When labels are stored, maxLabelLen is recomputed from them, replacing the width taken
      // from Sizes.
      ev.maxLabelLen = std::max(ev.maxLabelLen, lens[c]);
    }
  }
  return true;
}

// What an effect variable of each type keeps beyond its sizes: a multimember variable its
// level maps and column labels, a spline its knots, a polynomial its standardization, a lag
// its tables; a collection's columns must be its members' columns.
bool ReadEftKind(const Member& ent, lev::LevModel* m, lev::LevEftVar& ev, host::Pool* pool, StoreError* e) {
  // Under full rank a class member gives one column fewer than its level count.
  const bool full = (m->flags & lev::kFullRank) != 0;
  switch (ev.type) {
    case lev::kEftMultimember: {
      if (!ReadMultimember(ent, m, &ev, pool, e)) return false;
      break;
    }
    case lev::kEftCollection: {
      // One continuous member plus a class member with 3 levels gives 1 + 2 = 3 columns under full
      // rank and 1 + 3 = 4 otherwise.
      std::int64_t cols = ev.nContMembers;
      for (int u = 0; u < ev.nClassMembers; ++u) {
        const std::int32_t nl = m->classVars[ev.classMembers[u]].nLevels;
        cols += full ? std::max(nl - 1, 0) : nl;
      }
      if (cols != ev.nCols) return Bad(e, ent.where + "/Sizes", "the collection's members give " + std::to_string(cols) + " columns, the store says " + std::to_string(ev.nCols));
      break;
    }
    case lev::kEftSpline:
      if (ev.nClassMembers != 0) return Bad(e, ent.where + "/varLists", "a spline has class members");
      // An alias spline reads no knots of its own; ReadEftVars checks that it names a spline that
      // is not an alias.
      if (!ev.isAlias && !ReadSpline(ent, &ev, pool, e)) return false;
      break;
    case lev::kEftPolynomial:
      if (ev.nClassMembers != 0) return Bad(e, ent.where + "/varLists", "a polynomial has class members");
      if (!ReadPoly(ent, &ev, pool, e)) return false;
      break;
    case lev::kEftLag:
      // A lag may not be an alias, and its value buffer must be as long as its columns.
      if (ev.nCols != ev.bufLen || ev.isAlias) return Bad(e, ent.where + "/Sizes", "a lag cannot share columns");
      if (!ReadLag(ent, m, &ev, pool, e)) return false;
      break;
    // Other types keep nothing beyond their sizes, flags and member lists.
    default:
      break;
  }
  return true;
}

// One entry "<name>.<k>" of Model/EftVars: its sizes, flags, member lists and primary name,
// then what its type keeps. `seen` marks the positions read so far.
bool ReadEftVar(const Member& dir, const host::StoreEntry& en, lev::LevModel* m, std::vector<bool>* seen, host::Pool* pool,
                StoreError* e) {
  const std::string ename = EntryName(en);
  Member ent;
  if (!OpenEntry(dir, en, &ent, e)) return false;
  // As used below: [0] position, [1] type, [2] continuous and [3] class member counts, [4]
  // columns, [5] buffer length, [6] label width, [9] the variable whose columns an alias shares.
  std::int32_t s[11];
  {
    Member r;
    if (!Required(ent.h, ent.where, "Sizes", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    // The position must be below nEftVar and not seen yet, and the entry name must end in it:
    // "spl.3" must hold position 3.
    if (!rr.Count(&s[0], 0, m->nEftVar - 1, "the effect variable position", e)) return false;
    for (int i = 1; i < 11; ++i)
      if (!rr.Int(&s[i], e)) return false;
    if ((*seen)[static_cast<std::size_t>(s[0])]) return Bad(e, r.where, "effect variable " + std::to_string(s[0]) + " is stored twice");
    const std::string idx = "." + std::to_string(s[0]);
    // A name no longer than its suffix, such as ".3" alone, leaves no variable name and is
    // refused.
    if (ename.size() <= idx.size() || ename.compare(ename.size() - idx.size(), idx.size(), idx) != 0) {
      return Bad(e, r.where, "the position " + std::to_string(s[0]) + " differs from the entry name's index");
    }
    (*seen)[static_cast<std::size_t>(s[0])] = true;
    if (s[1] < lev::kEftMultimember || s[1] > lev::kEftLag) return Bad(e, r.where, "unknown effect variable type " + std::to_string(s[1]));
    for (int i = 2; i <= 5; ++i)
      if (s[i] < 0 || s[i] > kMaxCount) return Bad(e, r.where, "a size of " + std::to_string(s[i]));
  }
  lev::LevEftVar& ev = m->eftVars[s[0]];
  // The name is the entry name without its index. primaryName points to it unless a primaryName
  // record replaces it.
  const std::string name = NameUpToPoint(ename);
  ev.name = CopyText(pool, name);
  ev.nameLen = static_cast<std::int32_t>(name.size());
  ev.primaryName = ev.name;
  ev.primaryNameLen = ev.nameLen;
  ev.type = s[1];
  ev.nCols = s[4];
  ev.bufLen = s[5];
  ev.maxLabelLen = std::max(s[6], 0);
  ev.aliasOf = s[9];
  {
    Member r;
    if (!Required(ent.h, ent.where, "Flags", &r, e)) return false;
    RecordReader rr(r.h, r.where);
    char f[8];
    // Eight flag bytes: byte 1 marks an alias, byte 4 allows all-missing values, byte 5 normalizes
    // weights.
    for (char& x : f)
      if (!rr.Byte(&x, e)) return false;
    ev.isAlias = f[1] != 0;
    ev.allowAllMissing = f[4] != 0;
    ev.normalizeWeights = f[5] != 0;
  }
  // An alias has no buffer of its own and exactly one column; any other variable's buffer is as
  // long as its columns.
  if (ev.isAlias ? (ev.bufLen != 0 || ev.nCols != 1) : ev.bufLen != ev.nCols) {
    return Bad(e, ent.where + "/Sizes", "the value buffer does not match the columns");
  }
  {
    Member r;
    // The member lists may be absent only when both member counts are zero.
    if (!Optional(ent.h, ent.where, "varLists", host::kStoreKindRecord, &r, e)) return false;
    std::vector<std::int32_t> cont, cls;
    if (r.h != nullptr) {
      RecordReader rr(r.h, r.where);
      std::int32_t n = 0;
      if (!rr.Count(&n, s[2], s[2], "the continuous member count", e) || !rr.Ints(n, &cont, e)) return false;
      if (!rr.Count(&n, s[3], s[3], "the class member count", e) || !rr.Ints(n, &cls, e)) return false;
    } else if (s[2] != 0 || s[3] != 0) {
      return Bad(e, r.where, "the member lists are missing");
    }
    for (std::int32_t v : cont)
      if (v < 0 || v >= m->nCont) return Bad(e, r.where, "continuous member index " + std::to_string(v));
    for (std::int32_t v : cls)
      if (v < 0 || v >= m->nClass) return Bad(e, r.where, "class member index " + std::to_string(v));
    ev.nContMembers = s[2];
    ev.nClassMembers = s[3];
    // An empty list allocates nothing and leaves a null pointer with a count of 0.
    ev.contMembers = Alloc<std::int32_t>(pool, cont.size());
    std::copy(cont.begin(), cont.end(), ev.contMembers);
    ev.classMembers = Alloc<std::int32_t>(pool, cls.size());
    std::copy(cls.begin(), cls.end(), ev.classMembers);
  }
  {
    Member r;
    // An optional primaryName record replaces the default taken from the entry name.
    if (!Optional(ent.h, ent.where, "primaryName", host::kStoreKindRecord, &r, e)) return false;
    if (r.h != nullptr) {
      RecordReader rr(r.h, r.where);
      std::string t;
      if (!rr.CountedText(&t, 4096, e)) return false;
      ev.primaryName = CopyText(pool, t);
      ev.primaryNameLen = static_cast<std::int32_t>(t.size());
    }
  }
  return ReadEftKind(ent, m, ev, pool, e);
}

// Model/EftVars: one entry "<name>.<k>" per effect variable.
bool ReadEftVars(const Member& model, lev::LevModel* m, host::Pool* pool, StoreError* e) {
  Member dir;
  {
    const int rc = OpenMember(model.h, model.where, "EftVars", host::kStoreKindDir, 0, &dir, e);
    if (rc == host::kStoreNotFound) return Bad(e, dir.where, "the effect variables are missing");
    if (rc != 0) return false;
  }
  std::vector<host::StoreEntry> entries;
  if (!ListEntries(dir.h, dir.where, &entries, e)) return false;
  // The entry count must equal nEftVar. Since each entry takes a distinct position below nEftVar,
  // every slot is then filled exactly once.
  if (static_cast<std::int32_t>(entries.size()) != m->nEftVar) {
    return Bad(e, dir.where, std::to_string(entries.size()) + " effect variables stored, the model has " + std::to_string(m->nEftVar));
  }
  // The array is allocated here and filled by position, so entries may be listed in any order.
  m->eftVars = Alloc<lev::LevEftVar>(pool, static_cast<std::size_t>(m->nEftVar));
  std::vector<bool> seen(static_cast<std::size_t>(m->nEftVar), false);
  for (const auto& en : entries) {
    if (!ReadEftVar(dir, en, m, &seen, pool, e)) return false;
  }
  // An alias takes the columns of a variable of the same type that is not an alias itself.
  for (int k = 0; k < m->nEftVar; ++k) {
    // The alias check runs after all entries are read, because an alias may come before the
    // variable it names.
    const lev::LevEftVar& ev = m->eftVars[k];
    if (!ev.isAlias) continue;
    if (ev.aliasOf < 0 || ev.aliasOf >= m->nEftVar || ev.aliasOf == k || m->eftVars[ev.aliasOf].isAlias ||
        m->eftVars[ev.aliasOf].type != ev.type) {
      return Bad(e, dir.where, "effect variable " + std::to_string(k) + " shares the columns of " + std::to_string(ev.aliasOf) +
                                   ", which is not a variable of its type");
    }
  }
  return true;
}

// Model/ZLEVMOD: the model's counts of effects and effect variables, its class defaults,
// format lengths and flags.
bool ReadModelHeader(const Member& model, lev::LevModel* m, StoreError* e) {
  // ZLEVMOD holds 14 integers and then 11 flag bytes. Only some of them are kept, mapped into the
  // model by position.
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
  // The effect and effect-variable counts are bounded to 0..100000 before they size any
  // allocation.
  if (z[1] < 0 || z[1] > 100000) return Bad(e, model.where + "/ZLEVMOD", "the number of effects is " + std::to_string(z[1]));
  if (z[13] < 0 || z[13] > 100000) return Bad(e, model.where + "/ZLEVMOD", "the number of effect variables is " + std::to_string(z[13]));
  m->nEffect = z[1];
  m->nEftVar = z[13];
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
  return true;
}

// One entry "<name>.<index>" of Classvars: its stored description, level texts (Levels), raw
// values (True), sorted order (Index) and, under an orthogonal parameterization, its coding
// matrix (OrthoColMat). `seen` marks which of the n class variables are read.
bool ReadClassVar(const Member& cdir, const host::StoreEntry& en, std::int32_t n, lev::LevModel* m,
                  std::vector<BoundVar>* classVars, std::vector<bool>* seen, host::Pool* pool, StoreError* e) {
  const std::string ename = EntryName(en);
  Member ent;
  if (!OpenEntry(cdir, en, &ent, e)) return false;
  // The index is the text after the last point, which must be a decimal number below n and not
  // used yet: with n = 3, "sex.1" fills slot 1, while "sex.1a" and "sex.3" are refused.
  const auto dot = ename.rfind('.');
  char* endp = nullptr;
  const long idx = dot == std::string::npos ? -1 : std::strtol(ename.c_str() + dot + 1, &endp, 10);
  if (dot == std::string::npos || endp == nullptr || *endp != '\0' || idx < 0 || idx >= n || (*seen)[static_cast<std::size_t>(idx)]) {
    return Bad(e, ent.where, "the entry name does not end in a class variable index below " + std::to_string(n));
  }
  (*seen)[static_cast<std::size_t>(idx)] = true;
  BoundVar& bv = (*classVars)[static_cast<std::size_t>(idx)];
  bv.name = ename.substr(0, dot);
  if (!ReadVarInfo(ent.h, ent.where, &bv.info, e)) return false;
  const StoredVarInfo& vi = bv.info;
  lev::LevClassVar& cv = m->classVars[idx];
  // The level count, formatted width, parameterization code and reference level are checked before
  // any of them sizes an allocation or indexes a level.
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
  // One slot per level; a variable with no levels gets null arrays.
  cv.levelText = Alloc<char*>(pool, nl);
  cv.sortedText = Alloc<char*>(pool, nl);
  cv.sortedToLevel = Alloc<std::uint32_t>(pool, nl);
  cv.levelValues = Alloc<lev::LevelValue>(pool, nl);
  {
    Member lv;
    if (!Required(ent.h, ent.where, "Levels", &lv, e)) return false;
    RecordReader r(lv.h, lv.where);
    std::int32_t cnt = 0;
    // Levels stores the level count and then one text of exactly fmtLen bytes per level. The extra
    // zeroed byte of each allocation ends the text.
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
    // Raw values start as missing; the True record is optional.
    for (std::size_t l = 0; l < nl; ++l) cv.levelValues[l].num = MissingValue();
    if (trc == 0) {
      RecordReader r(tv.h, tv.where);
      for (std::size_t l = 0; l < nl; ++l) {
        // A numeric variable stores one double per level, and a character variable one counted
        // text per level.
        if (vi.type == kVarNumeric) {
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
    // Without an Index record the stored level order is taken as the sorted order.
    std::iota(index.begin(), index.end(), 0);
    if (irc == 0) {
      RecordReader r(iv.h, iv.where);
      if (!r.Ints(vi.nLevels, &index, e)) return false;
      std::vector<bool> used(nl, false);
      for (std::int32_t x : index) {
        // Each stored index must name a distinct level, so the list is a permutation of
        // 0..nLevels-1.
        if (x < 0 || x >= vi.nLevels || used[static_cast<std::size_t>(x)]) {
          return Bad(e, iv.where, "the level order is not a permutation of the levels");
        }
        used[static_cast<std::size_t>(x)] = true;
      }
    }
    for (std::size_t j = 0; j < nl; ++j) {
      // Sorted position j holds level index[j]. Levels "M" and "F" with index {1, 0} sort as "F"
      // then "M".
      cv.sortedToLevel[j] = static_cast<std::uint32_t>(index[j]);
      cv.sortedText[j] = cv.levelText[index[j]];
    }
    for (std::size_t j = 1; j < nl; ++j) {
      // The sorted texts must be strictly ascending over all fmtLen bytes, so two levels with the
      // same text are damage.
      if (std::memcmp(cv.sortedText[j - 1], cv.sortedText[j], w) >= 0) {
        return Bad(e, ent.where + "/Index", "the level texts are not in ascending order under the stored index");
      }
    }
  }
  const bool ortho = vi.param == lev::kParamOrthEffect || vi.param == lev::kParamOrthReference ||
                     vi.param == lev::kParamOrthPolynomial || vi.param == lev::kParamOrthOrdinal ||
                     vi.param == lev::kParamOrthStep;
  // An orthogonal coding of a variable with more than one level may store a matrix of nLevels ×
  // (nLevels - 1) finite numbers: 4 levels take 12.
  if (ortho && nl > 1) {
    Member om;
    const int orc = OpenMember(ent.h, ent.where, "OrthoColMat", host::kStoreKindRecord, 0, &om, e);
    if (orc != 0 && orc != host::kStoreNotFound) return false;
    if (orc == 0) {
      RecordReader r(om.h, om.where);
      std::vector<double> mat;
      if (std::int64_t{vi.nLevels} * (vi.nLevels - 1) > kMaxCount) return Bad(e, om.where, "coding matrix too large");
      if (!r.Doubles(std::int64_t{vi.nLevels} * (vi.nLevels - 1), &mat, e)) return false;
      for (double x : mat)
        if (!std::isfinite(x)) return Bad(e, om.where, "a coding matrix element is " + NumberText(x));
      cv.codingMatrix = Alloc<double>(pool, mat.size());
      std::copy(mat.begin(), mat.end(), cv.codingMatrix);
    }
  }
  return true;
}

// The classification variables (below the BY directory), in model order by their entry index.
bool ReadClassVars(host::StoreHandle* dir, const std::string& where, lev::LevModel* m, std::vector<BoundVar>* classVars,
                   host::Pool* pool, StoreError* e) {
  Member cdir;
  std::vector<host::StoreEntry> entries;
  if (!ListOptional(dir, where, "Classvars", &cdir, &entries, e)) return false;
  // The number of entries in Classvars sets nClass; each entry fills the slot its name's index
  // gives.
  const auto n = static_cast<std::int32_t>(entries.size());
  m->nClass = n;
  m->classVars = Alloc<lev::LevClassVar>(pool, static_cast<std::size_t>(n));
  classVars->resize(static_cast<std::size_t>(n));
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (const auto& en : entries) {
    if (!ReadClassVar(cdir, en, n, m, classVars, &seen, pool, e)) return false;
  }
  return true;
}

// The continuous variables (below the store root), by their stored position, with the centre and
// scale of the fitting data.
bool ReadContVars(StoreReader* rd, lev::LevModel* m, std::vector<BoundVar>* contVars, host::Pool* pool, StoreError* e) {
  // Continuous variables come from the store root, not the group directory, so every BY group
  // reads the same list.
  Member cdir;
  std::vector<host::StoreEntry> entries;
  if (!ListOptional(rd->root, rd->name, "Contvars", &cdir, &entries, e)) return false;
  const auto n = static_cast<std::int32_t>(entries.size());
  m->nCont = n;
  m->contVars = Alloc<lev::LevContVar>(pool, static_cast<std::size_t>(n));
  contVars->resize(static_cast<std::size_t>(n));
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (const auto& en : entries) {
    Member ent;
    if (!OpenEntry(cdir, en, &ent, e)) return false;
    StoredVarInfo vi;
    if (!ReadVarInfo(ent.h, ent.where, &vi, e)) return false;
    // VarInfo's position places the variable, so entries may come in any order. Each position
    // below the count may be used once.
    if (vi.position < 0 || vi.position >= n || seen[static_cast<std::size_t>(vi.position)]) {
      return Bad(e, ent.where + "/VarInfo", "position " + std::to_string(vi.position) + " among " + std::to_string(n) + " continuous variables");
    }
    seen[static_cast<std::size_t>(vi.position)] = true;
    // The standardisation of the fitting data: a centre and a half-range, finite.
    if (!std::isfinite(vi.centre) || !std::isfinite(vi.scale) || vi.scale < 0) {
      return Bad(e, ent.where + "/VarInfo", "the standardisation (centre " + NumberText(vi.centre) + ", scale " + NumberText(vi.scale) + ") is not finite");
    }
    BoundVar& bv = (*contVars)[static_cast<std::size_t>(vi.position)];
    bv.name = NameUpToPoint(EntryName(en));
    bv.info = vi;
    m->contVars[vi.position].centre = vi.centre;
    m->contVars[vi.position].scale = vi.scale;
    // Each variable read gets status 2 along with its centre and scale.
    m->contVars[vi.position].status = 2;
  }
  return true;
}

// One effect of the model from its stored record `rc` (position k), checked against the
// model's variables and parameters: its columns must be the columns its levels give.
bool BuildEffect(lev::LevModel* m, int k, EffectRecord& rc, const std::string& edirWhere, bool fullRank, host::Pool* pool,
                 StoreError* e) {
lev::LevEffect& ef = m->effects[k];
const std::string ew = edirWhere + " (effect " + std::to_string(k) + ")";
ef.firstCol = rc.sizes[0];
ef.nCols = rc.sizes[1];
ef.nClassCols = rc.sizes[2];
ef.nCombos = rc.sizes[3];
ef.allLevelsWidth = rc.sizes[4];
ef.nClassIn = rc.sizes[7];
ef.nContIn = rc.sizes[8];
// The effect's columns must lie inside the model's parameters: first column 4 with 3 columns needs
// at least 7 parameters.
if (std::int64_t{ef.firstCol} + ef.nCols > m->nParm) {
  return Bad(e, ew, "columns " + std::to_string(ef.firstCol) + "+" + std::to_string(ef.nCols) + " beyond the " + std::to_string(m->nParm) + " parameters");
}
if (ef.nClassCols > ef.nCols) return Bad(e, ew, "more class columns than columns");
// Crossed and nested split: from GLMEF when present, else all crossed.
std::int32_t nCrossed = ef.nClassIn;
// The GLMEF lists must split the class inputs exactly. The first nCrossed indexes of the class
// list are crossed and the rest nested.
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
for (std::int32_t v : rc.eftList)
  if (v < 0 || v >= m->nEftVar) return Bad(e, ew, "effect variable index " + std::to_string(v));
ef.nEftIn = static_cast<std::int32_t>(rc.eftList.size());
ef.eftList = Alloc<std::int32_t>(pool, rc.eftList.size());
std::copy(rc.eftList.begin(), rc.eftList.end(), ef.eftList);
ef.contList = Alloc<std::int32_t>(pool, rc.cont.size());
std::copy(rc.cont.begin(), rc.cont.end(), ef.contList);
ef.nCrossed = nCrossed;
ef.nNested = ef.nClassIn - nCrossed;
ef.crossedList = Alloc<std::int32_t>(pool, static_cast<std::size_t>(ef.nCrossed));
ef.nestedList = Alloc<std::int32_t>(pool, static_cast<std::size_t>(ef.nNested));
// The class list is split by position: crossed indexes first, nested after.
std::copy(rc.cls.begin(), rc.cls.begin() + ef.nCrossed, ef.crossedList);
std::copy(rc.cls.begin() + ef.nCrossed, rc.cls.end(), ef.nestedList);
if (!rc.combos.empty()) {
  for (std::size_t x = 0; x < rc.combos.size(); ++x) {
    // Combinations are rows of nClassIn level indexes. With 2 class inputs, combos[3] is the
    // second input's level in row 1 and must be below that variable's level count.
    const std::int32_t cvi = rc.cls[x % static_cast<std::size_t>(ef.nClassIn)];
    if (rc.combos[x] < 0 || rc.combos[x] >= m->classVars[cvi].nLevels) return Bad(e, ew, "a level combination names level " + std::to_string(rc.combos[x]));
  }
  ef.combos = Alloc<std::int32_t>(pool, rc.combos.size());
  std::copy(rc.combos.begin(), rc.combos.end(), ef.combos);
} else {
  // No stored combinations: under a less-than-full-rank coding an effect without class
  // variables (a continuous variable, the intercept) has the one empty combination, as
  // levelization gives it; the writer stores its count as 0 since it has no rows.
  ef.nCombos = !fullRank && ef.nClassIn == 0 ? 1 : 0;
}
if (!rc.allLevels.empty()) {
  ef.allLevels = Alloc<std::int32_t>(pool, rc.allLevels.size());
  std::copy(rc.allLevels.begin(), rc.allLevels.end(), ef.allLevels);
} else {
  // Without LevelsAll, the all-levels rows are the combinations, one entry per class input.
  ef.allLevels = ef.combos;
  ef.allLevelsWidth = ef.nClassIn;
}
// An effect stored without a name is named "Intercept" (9 characters).
ef.name = CopyText(pool, rc.name.empty() ? "Intercept" : rc.name);
ef.nameLen = static_cast<std::int32_t>(rc.name.empty() ? 9 : rc.name.size());
// The columns the design row writes must be the columns the effect owns.
const int cols = lev::zlevedf(m, &ef);
// zlevedf gives the columns the effect's levels produce. Both they and the class columns must
// agree with the stored counts.
const std::int32_t stored = rc.sizes[2];
if (cols != ef.nCols || ef.nClassCols != stored) {
  return Bad(e, ew, "the effect's levels give " + std::to_string(cols) + " columns, the store says " + std::to_string(ef.nCols));
}
// In a less-than-full-rank coding, an effect with class inputs and columns has one class column
// per level combination.
if (!fullRank && ef.nCols > 0 && ef.nCombos != ef.nClassCols && ef.nClassIn > 0) {
  return Bad(e, ew, "the level combinations do not match the columns");
}
  return true;
}

// Model/Effects: one record per effect, in model order; the model's parameters are the sum of
// the effects' columns.
bool ReadEffects(const Member& model, lev::LevModel* m, host::Pool* pool, StoreError* e) {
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
  // Records are read into a vector by position first, so the effects can be built in model order
  // once nParm is known.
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
  // The model's parameters are the sum of the effects' column counts, added in 64 bits and bounded
  // by kMaxCount.
  for (int k = 0; k < m->nEffect; ++k) nParm += recs[static_cast<std::size_t>(k)].sizes[1];
  if (nParm > kMaxCount) return Bad(e, edir.where, "the effects have " + std::to_string(nParm) + " columns");
  m->nParm = static_cast<std::int32_t>(nParm);
  const bool fullRank = (m->flags & lev::kFullRank) != 0;
  // Each effect is built after the totals are known, since BuildEffect checks its columns against
  // nParm.
  for (int k = 0; k < m->nEffect; ++k) {
    if (!BuildEffect(m, k, recs[static_cast<std::size_t>(k)], edir.where, fullRank, pool, e)) return false;
  }
  return true;
}

// Model/FitInfo: the estimates (Parameters, p) and their packed covariance (Covariance,
// p (p + 1) / 2), each a record of element size 8, count, then the doubles.
bool ReadFitInfo(const Member& model, std::int64_t p, GroupModel* out, StoreError* e) {
  Member fit;
  const int rc = OpenMember(model.h, model.where, "FitInfo", host::kStoreKindDir, 0, &fit, e);
  if (rc == host::kStoreNotFound) return Bad(e, fit.where, "the fit results are missing");
  if (rc != 0) return false;
  for (const bool covariance : {false, true}) {
    Member obj;
    const char* nm = covariance ? "Covariance" : "Parameters";
    if (!Required(fit.h, fit.where, nm, &obj, e)) return false;
    RecordReader r(obj.h, obj.where);
    std::int64_t size = 0, count = 0;
    if (!r.Long(&size, e) || !r.Long(&count, e)) return false;
    // The packed covariance of p parameters has p (p + 1) / 2 elements: 3 parameters need 6.
    const std::int64_t want = covariance ? p * (p + 1) / 2 : p;
    if (size != 8) return Bad(e, obj.where, "element size " + std::to_string(size) + ", not 8");
    if (count != want) return Bad(e, obj.where, std::to_string(count) + " elements stored, the model needs " + std::to_string(want));
    std::vector<double>* into = covariance ? &out->covariance : &out->estimates;
    if (!r.Doubles(count, into, e)) return false;
    // A NaN or infinite estimate scores every observation alike (every pair tied), and one in
    // the covariance leaves nothing to perturb: neither is a model, so the store is damaged.
    // The packed lower triangle is symmetric by construction; its diagonal holds variances.
    for (std::int64_t k = 0; k < count; ++k) {
      const double x = (*into)[static_cast<std::size_t>(k)];
      if (!std::isfinite(x)) {
        return Bad(e, obj.where, std::string(covariance ? "covariance element " : "estimate ") + std::to_string(k + 1) + " is " + NumberText(x));
      }
    }
    if (covariance) {
      for (std::int64_t j = 0; j < p; ++j) {
        // The lower triangle is stored row by row, so the diagonal element of row j is at j (j +
        // 1) / 2 + j: positions 0, 2 and 5 for p = 3.
        const double v = (*into)[static_cast<std::size_t>(j * (j + 1) / 2 + j)];
        if (v < 0) return Bad(e, obj.where, "the variance of parameter " + std::to_string(j + 1) + " is negative (" + NumberText(v) + ")");
      }
    }
  }
  return true;
}

// The parameter names and labels of the group (optional): one counted text per parameter.
bool ReadParmTexts(host::StoreHandle* dir, const std::string& where, std::int32_t nParm, GroupModel* out, StoreError* e) {
  // Each of the two records is optional. When present it holds exactly nParm counted texts; when
  // absent its vector is left empty.
  for (const auto& [member, into] : {std::pair<const char*, std::vector<std::string>*>{"ParmNames", &out->parmNames},
                                     std::pair<const char*, std::vector<std::string>*>{"ParmLabels", &out->parmLabels}}) {
    Member pn;
    const int rc = OpenMember(dir, where, member, host::kStoreKindRecord, 0, &pn, e);
    if (rc != 0 && rc != host::kStoreNotFound) return false;
    into->clear();
    if (rc == 0) {
      RecordReader r(pn.h, pn.where);
      for (int j = 0; j < nParm; ++j) {
        std::string t;
        if (!r.CountedText(&t, 4096, e)) return false;
        into->push_back(std::move(t));
      }
    }
  }
  return true;
}

// The group's own AFT scale and shape (optional; a store fitted BY groups has one per group).
bool ReadAftScale(host::StoreHandle* dir, const std::string& where, GroupModel* out, StoreError* e) {
  Member as;
  const int rc = OpenMember(dir, where, "AftScale", host::kStoreKindRecord, 0, &as, e);
  if (rc != 0 && rc != host::kStoreNotFound) return false;
  // hasScale tells whether this group stores its own scale; without the record the other fields
  // are left unchanged.
  out->hasScale = rc == 0;
  if (rc == 0) {
    RecordReader r(as.h, as.where);
    char hasShape = 0;
    // The record holds the scale, a shape flag byte and the shape. The shape is read and must be
    // finite even when the flag is 0.
    if (!r.Double(&out->scale, e) || !r.Byte(&hasShape, e) || !r.Double(&out->shape, e)) return false;
    if (!std::isfinite(out->scale) || out->scale <= 0) return Bad(e, as.where, "the scale is not a positive number");
    if (hasShape != 0 && hasShape != 1) return Bad(e, as.where, "the shape flag is " + std::to_string(int{hasShape}));
    if (!std::isfinite(out->shape)) return Bad(e, as.where, "the shape is " + NumberText(out->shape) + ", not a finite number");
    out->hasShape = hasShape != 0;
  }
  return true;
}

// The times and cumulative hazards of one step function: event times strictly ascending,
// cumulative hazards finite, non-negative and non-decreasing, or the store is damaged. `what`
// names the step function in the message ("" or " of stratum k").
bool ReadStepFunction(RecordReader& r, const std::string& where, const std::string& what, std::int64_t m,
                      fit::BaselineHazard* h, StoreError* e) {
  // The record holds m times and then m cumulative hazards.
  if (!r.Doubles(m, &h->time, e) || !r.Doubles(m, &h->cumHaz, e)) return false;
  for (std::size_t k = 0; k < h->time.size(); ++k) {
    // Times must be strictly ascending: 1, 2, 2 fails at the third. Cumulative hazards may repeat
    // but never fall.
    if (!std::isfinite(h->time[k]) || (k > 0 && !(h->time[k] > h->time[k - 1]))) {
      return Bad(e, where, "event time " + std::to_string(k + 1) + what + " is " + NumberText(h->time[k]) + ", not after the one before");
    }
    if (!std::isfinite(h->cumHaz[k]) || h->cumHaz[k] < 0 || (k > 0 && h->cumHaz[k] < h->cumHaz[k - 1])) {
      return Bad(e, where, "cumulative hazard " + std::to_string(k + 1) + what + " is " + NumberText(h->cumHaz[k]) +
                               ", not a non-decreasing non-negative number");
    }
  }
  return true;
}

// A stratified model's baseline hazards ("StrataHazard"): the centre, the number of strata,
// then per stratum its formatted values (one per STRATA variable), its count of event times
// (0 for a stratum without events) and its step function. A stratum's values given twice, or
// the record where the store names no STRATA variables (or missing where it names them), is
// damage.
bool ReadStrataHazard(const StoreReader* rd, host::StoreHandle* dir, const std::string& where, GroupModel* out, StoreError* e) {
  Member sh;
  const int rc = OpenMember(dir, where, "StrataHazard", host::kStoreKindRecord, 0, &sh, e);
  if (rc != 0 && rc != host::kStoreNotFound) return false;
  // A store that names no STRATA variables must not have the record. One that names them must have
  // it.
  if (rd->strataVars.empty()) return rc == host::kStoreNotFound || Bad(e, sh.where, "the store names no STRATA variables");
  if (rc == host::kStoreNotFound) return Bad(e, sh.where, "the baseline hazards of the strata of " + rd->strataVars.front() + " are missing");
  RecordReader r(sh.h, sh.where);
  double centre = 0;
  std::int64_t ns = 0;
  if (!r.Double(&centre, e) || !r.Long(&ns, e)) return false;
  if (!std::isfinite(centre)) return Bad(e, sh.where, "the centre is " + NumberText(centre) + ", not a finite number");
  // At least one stratum is required.
  if (ns < 1 || ns > kMaxCount) return Bad(e, sh.where, "a count of " + std::to_string(ns) + " strata");
  for (std::int64_t k = 0; k < ns; ++k) {
    const std::string what = " of stratum " + std::to_string(k + 1);
    std::string key;
    for (std::size_t v = 0; v < rd->strataVars.size(); ++v) {
      std::string value;
      if (!r.CountedText(&value, 4096, e)) return false;
      // A stratum's key joins its formatted values with the byte 0x1f, so two STRATA variables
      // with values "a" and "b" give "a", 0x1f, "b". The messages show the separator as a blank.
      key += (v > 0 ? std::string(1, '\x1f') : std::string()) + value;
    }
    std::int64_t m = 0;
    if (!r.Long(&m, e)) return false;
    // A stratum may have no event times, in which case its step function is empty.
    if (m < 0) return Bad(e, sh.where, "a count of " + std::to_string(m) + " event times" + what);
    fit::BaselineHazard h;
    h.centre = centre;
    if (!ReadStepFunction(r, sh.where, what, m, &h, e)) return false;
    // strataIndex maps each key to its position in strataKeys and strataBaseline; a key seen
    // before is damage.
    if (!out->strataIndex.emplace(key, out->strataKeys.size()).second) {
      std::string shown = key;
      std::replace(shown.begin(), shown.end(), '\x1f', ' ');
      return Bad(e, sh.where, "stratum " + std::to_string(k + 1) + " (" + shown + ") is given twice");
    }
    out->strataKeys.push_back(std::move(key));
    out->strataBaseline.push_back(std::move(h));
  }
  return true;
}

// The group's baseline cumulative hazard (optional: stores written before it was kept have
// none), or the strata's of a stratified model.
bool ReadBaseHazard(const StoreReader* rd, host::StoreHandle* dir, const std::string& where, GroupModel* out, StoreError* e) {
  Member bh;
  const int rc = OpenMember(dir, where, "BaseHazard", host::kStoreKindRecord, 0, &bh, e);
  if (rc != 0 && rc != host::kStoreNotFound) return false;
  // The strata record is checked whether or not BaseHazard exists, so a stratified model fails
  // when its strata hazards are missing.
  if (!ReadStrataHazard(rd, dir, where, out, e)) return false;
  if (rc == host::kStoreNotFound) return true;
  // A stratified model must not also have the single BaseHazard record.
  if (!rd->strataVars.empty()) return Bad(e, bh.where, "a stratified model keeps one baseline hazard per stratum, not one for all");
  RecordReader r(bh.h, bh.where);
  fit::BaselineHazard& h = out->baseline;
  std::int64_t m = 0;
  if (!r.Double(&h.centre, e) || !r.Long(&m, e)) return false;
  if (!std::isfinite(h.centre)) return Bad(e, bh.where, "the centre is " + NumberText(h.centre) + ", not a finite number");
  // Unlike a stratum's, the single step function needs at least one event time.
  if (m < 1) return Bad(e, bh.where, "a count of " + std::to_string(m) + " event times");
  return ReadStepFunction(r, bh.where, "", m, &h, e);
}

}  // namespace

bool LoadGroupModel(StoreReader* rd, host::StoreHandle* dir, const std::string& where, GroupModel* out, StoreError* e) {
  // Everything of the group's model is allocated from the reader's group pool.
  host::Pool* pool = rd->groupPool;
  Member model;
  {
    // The Model directory is opened as instance 1.
    const int rc = OpenMember(dir, where, "Model", host::kStoreKindDir, 1, &model, e);
    if (rc == host::kStoreNotFound) return Bad(e, model.where, "the model directory is missing");
    if (rc != 0) return false;
  }
  auto* m = Alloc<lev::LevModel>(pool, 1);
  // The order of reads matters. The header gives the effect and effect-variable counts. The class
  // and continuous variables let effect variables check their members. Effect variables and class
  // levels let the effects be built and counted. Those counts size the estimates and covariance.
  if (!ReadModelHeader(model, m, e)) return false;
  std::vector<BoundVar> classVars, contVars;
  // Class variables come from the group directory and continuous ones from the store root.
  if (!ReadClassVars(dir, where, m, &classVars, pool, e) || !ReadContVars(rd, m, &contVars, pool, e)) return false;
  // Constructed effect variables (their members are class and continuous variables).
  if (m->nEftVar > 0 && !ReadEftVars(model, m, pool, e)) return false;
  // Effects follow the effect variables because their effect-variable indexes are checked against
  // nEftVar.
  if (m->nEffect > 0 && !ReadEffects(model, m, pool, e)) return false;
  // The estimates and covariance are required. The parameter texts, AFT scale and baseline hazards
  // are read only after nParm is known.
  if (!ReadFitInfo(model, m->nParm, out, e) || !ReadParmTexts(dir, where, m->nParm, out, e) || !ReadAftScale(dir, where, out, e) ||
      !ReadBaseHazard(rd, dir, where, out, e)) {
    return false;
  }
  // The model and the reader's variable lists are replaced only on success; a failed group leaves
  // the reader's lists as they were.
  out->model = m;
  rd->classVars = std::move(classVars);
  rd->contVars = std::move(contVars);
  return true;
}

bool ReadDistribution(StoreReader* r, StoreError* e) {
  Member m;
  if (!Required(r->root, r->name, "Distribution", &m, e)) return false;
  RecordReader rr(m.h, m.where);
  // The log-time flag starts as 1 and is overwritten by the stored byte.
  char lt = 1;
  double scale = 0;
  // The record gives the distribution code, the scale, the log-time byte and the ties code (1..4),
  // in that order.
  if (!rr.Count(&r->distribution, fit::kStoredCoxCode, fit::HighestStoredCode(), "the distribution code", e) || !rr.Double(&scale, e) ||
      !rr.Byte(&lt, e) || !rr.Count(&r->ties, 1, 4, "the ties code", e)) {
    return false;
  }
  if (!fit::IsStoredModelCode(r->distribution)) return Bad(e, m.where, "the distribution code " + std::to_string(r->distribution) + " is not known");
  if (!std::isfinite(scale) || !(scale > 0)) return Bad(e, m.where, "the scale is " + NumberText(scale) + ", not a positive number");
  if (lt != 0 && lt != 1) return Bad(e, m.where, "the log-time flag is " + std::to_string(int{lt}));
  // The free text "CreatedBy" only names the procedure; when it names one, it must be the one
  // that fits this kind of model.
  std::string by = r->createdBy;
  for (char& c : by) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool aft = r->distribution != fit::kStoredCoxCode;
  if ((aft && by.starts_with("PROC HAZFIT")) || (!aft && by.starts_with("PROC AFTFIT"))) {
    return Bad(e, m.where, "distribution code " + std::to_string(r->distribution) + " (" + (aft ? "an AFT" : "a Cox") +
                               " model) contradicts CreatedBy \"" + r->createdBy + "\"");
  }
  // The scale is kept twice, as the distribution's scale and as the root scale.
  r->distScale = r->rootScale = scale;
  r->logTime = static_cast<std::uint8_t>(lt);
  return true;
}

bool ReadStrataVars(StoreReader* r, StoreError* e) {
  Member m;
  const int rc = OpenMember(r->root, r->name, "Strata", host::kStoreKindRecord, 0, &m, e);
  // Without a Strata record the model has no STRATA variables.
  if (rc == host::kStoreNotFound) return true;
  if (rc != 0) return false;
  // Only a Cox model may have strata.
  if (r->distribution != fit::kStoredCoxCode) return Bad(e, m.where, "an AFT model has no strata");
  RecordReader rr(m.h, m.where);
  std::int32_t k = 0;
  // The record holds 1 to 1000 counted names, none of them empty.
  if (!rr.Count(&k, 1, 1000, "the count of STRATA variables", e)) return false;
  for (std::int32_t j = 0; j < k; ++j) {
    std::string name;
    if (!rr.CountedText(&name, 256, e)) return false;
    if (name.empty()) return Bad(e, m.where, "STRATA variable " + std::to_string(j + 1) + " has no name");
    for (const std::string& before : r->strataVars) {
      // Names are compared without regard to case, so "Sex" after "SEX" is a duplicate.
      const bool same = before.size() == name.size() &&
                        std::equal(before.begin(), before.end(), name.begin(), [](char a, char b) {
                          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
                        });
      if (same) return Bad(e, m.where, "the STRATA variable " + name + " is named twice");
    }
    r->strataVars.push_back(std::move(name));
  }
  return true;
}

std::string FormatByValue(const host::VarDesc& v, double num, const char* text, int textLen) {
  char buf[400];
  const auto& ops = host::Ops();
  int n;
  // A character value uses its format when it has one and otherwise its raw text, cut to the
  // 400-byte buffer.
  if (v.type == kVarCharacter) {
    if (v.hasFormat != 0 && v.format != nullptr) {
      n = ops.formatText(v.format, v.formatLen, v.fmtWidth, text, textLen, buf, sizeof buf);
    } else {
      n = std::clamp(textLen, 0, static_cast<int>(sizeof buf));
      if (n > 0) std::memcpy(buf, text, static_cast<std::size_t>(n));
    }
  } else if (v.hasFormat != 0 && v.format != nullptr) {
    n = ops.formatNumber(v.format, v.formatLen, v.fmtWidth, v.fmtDecimals, num, buf, sizeof buf);
  } else {
    // A numeric value without a format is written as BEST12.
    n = ops.formatNumber("BEST", 4, 12, 0, num, buf, sizeof buf);
  }
  std::string s(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf))));
  const auto b = s.find_first_not_of(' ');
  // The result has its leading and trailing blanks trimmed; an all-blank value gives an empty
  // string.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Closes the store root with kStoreKeep and deletes the group pool, along with every group model
// allocated from it.
StoreReader::~StoreReader() {
  if (root != nullptr) host::xysclos(root, host::kStoreKeep);
  if (groupPool != nullptr) host::Ops().poolDelete(groupPool);
}

void LogStoreError(StoreReader* r, const StoreError& e) {
  // A negative status counts as severe and any other as a warning. highestLevel only rises.
  r->highestLevel = std::max(r->highestLevel, e.status < host::kStoreOk ? kReturnSevere : kReturnWarning);
  // In quiet mode the level is still recorded but message 302 is not written.
  if (r->quiet) return;
  host::xpmlog(host::kProcCatalog, 302, r->name, e.what, e.where);
}

}  // namespace kav::store
