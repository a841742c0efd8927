// The item-store service over SQLite: handles for stores, directories and records, the type
// string reader and writer, directory listings in stored order, and the write-then-rename
// commit of a store.
#include "runtime/data/item_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "runtime/data/atomic_file.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {

namespace {

// Seconds between 1960-01-01 (the host's datetime origin) and 1970-01-01.
constexpr double kEpoch1960 = 315619200.0;

thread_local std::string g_lastError;
StoreResolver& Resolver() {
  static StoreResolver r;
  return r;
}

int Fail(int status, std::string text) {
  g_lastError = std::move(text);
  return status;
}

// ---- The SQLite file layer of store writers: the default VFS, with every xWrite counted by
// the failing-write test layer (CountWriteForFault). An injected ENOSPC is SQLITE_FULL, any
// other injected errno SQLITE_IOERR_WRITE, as the default VFS reports real failures.

constexpr const char* kFaultVfsName = "kav-counted-writes";

sqlite3_vfs* BaseVfs() {
  static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  return base;
}

// The file handed to SQLite: our methods, then the default VFS's own file right behind.
struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real;
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }
const sqlite3_io_methods* RealMethods(sqlite3_file* f) { return Real(f)->pMethods; }

int CfClose(sqlite3_file* f) { return RealMethods(f)->xClose(Real(f)); }
int CfRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return RealMethods(f)->xRead(Real(f), p, n, off); }
int CfWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (const int err = CountWriteForFault(); err != 0) return err == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return RealMethods(f)->xWrite(Real(f), p, n, off);
}
int CfTruncate(sqlite3_file* f, sqlite3_int64 size) { return RealMethods(f)->xTruncate(Real(f), size); }
int CfSync(sqlite3_file* f, int flags) { return RealMethods(f)->xSync(Real(f), flags); }
int CfFileSize(sqlite3_file* f, sqlite3_int64* size) { return RealMethods(f)->xFileSize(Real(f), size); }
int CfLock(sqlite3_file* f, int level) { return RealMethods(f)->xLock(Real(f), level); }
int CfUnlock(sqlite3_file* f, int level) { return RealMethods(f)->xUnlock(Real(f), level); }
int CfCheckReservedLock(sqlite3_file* f, int* out) { return RealMethods(f)->xCheckReservedLock(Real(f), out); }
int CfFileControl(sqlite3_file* f, int op, void* arg) { return RealMethods(f)->xFileControl(Real(f), op, arg); }
int CfSectorSize(sqlite3_file* f) { return RealMethods(f)->xSectorSize(Real(f)); }
int CfDeviceCharacteristics(sqlite3_file* f) { return RealMethods(f)->xDeviceCharacteristics(Real(f)); }
// Shared memory (WAL) and memory mapping: stores use neither, but the calls are passed on
// when the default VFS has them.
int CfShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  const auto* m = RealMethods(f);
  return m->iVersion >= 2 && m->xShmMap != nullptr ? m->xShmMap(Real(f), page, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int CfShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const auto* m = RealMethods(f);
  return m->iVersion >= 2 && m->xShmLock != nullptr ? m->xShmLock(Real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void CfShmBarrier(sqlite3_file* f) {
  const auto* m = RealMethods(f);
  if (m->iVersion >= 2 && m->xShmBarrier != nullptr) m->xShmBarrier(Real(f));
}
int CfShmUnmap(sqlite3_file* f, int deleteFlag) {
  const auto* m = RealMethods(f);
  return m->iVersion >= 2 && m->xShmUnmap != nullptr ? m->xShmUnmap(Real(f), deleteFlag) : SQLITE_OK;
}
int CfFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  const auto* m = RealMethods(f);
  if (m->iVersion >= 3 && m->xFetch != nullptr) return m->xFetch(Real(f), off, n, out);
  *out = nullptr;
  return SQLITE_OK;
}
int CfUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  const auto* m = RealMethods(f);
  return m->iVersion >= 3 && m->xUnfetch != nullptr ? m->xUnfetch(Real(f), off, p) : SQLITE_OK;
}

const sqlite3_io_methods kCountedMethods = {
    3,          CfClose,  CfRead,        CfWrite,     CfTruncate,   CfSync,
    CfFileSize, CfLock,   CfUnlock,      CfCheckReservedLock,       CfFileControl,
    CfSectorSize,         CfDeviceCharacteristics,    CfShmMap,     CfShmLock,
    CfShmBarrier,         CfShmUnmap,    CfFetch,     CfUnfetch};

int CvOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* cf = reinterpret_cast<CountedFile*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  cf->real->pMethods = nullptr;
  const int rc = BaseVfs()->xOpen(BaseVfs(), name, cf->real, flags, outFlags);
  // SQLite calls xClose only when pMethods is set: set it exactly when the real file is open.
  cf->base.pMethods = cf->real->pMethods != nullptr ? &kCountedMethods : nullptr;
  return rc;
}
int CvDelete(sqlite3_vfs*, const char* name, int syncDir) { return BaseVfs()->xDelete(BaseVfs(), name, syncDir); }
int CvAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return BaseVfs()->xAccess(BaseVfs(), name, flags, out); }
int CvFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return BaseVfs()->xFullPathname(BaseVfs(), name, n, out);
}
void* CvDlOpen(sqlite3_vfs*, const char* name) { return BaseVfs()->xDlOpen(BaseVfs(), name); }
void CvDlError(sqlite3_vfs*, int n, char* out) { BaseVfs()->xDlError(BaseVfs(), n, out); }
void (*CvDlSym(sqlite3_vfs*, void* lib, const char* sym))(void) { return BaseVfs()->xDlSym(BaseVfs(), lib, sym); }
void CvDlClose(sqlite3_vfs*, void* lib) { BaseVfs()->xDlClose(BaseVfs(), lib); }
int CvRandomness(sqlite3_vfs*, int n, char* out) { return BaseVfs()->xRandomness(BaseVfs(), n, out); }
int CvSleep(sqlite3_vfs*, int us) { return BaseVfs()->xSleep(BaseVfs(), us); }
int CvCurrentTime(sqlite3_vfs*, double* out) { return BaseVfs()->xCurrentTime(BaseVfs(), out); }
int CvGetLastError(sqlite3_vfs*, int n, char* out) { return BaseVfs()->xGetLastError(BaseVfs(), n, out); }
int CvCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* b = BaseVfs();
  if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
  double day = 0;
  const int rc = b->xCurrentTime(b, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

// Registers the counting VFS once (not as the default: store readers keep the default VFS).
// Null when SQLite has no default VFS to stand on.
const char* CountedVfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    sqlite3_vfs* base = BaseVfs();
    if (base == nullptr) return;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kFaultVfsName;
    vfs.xOpen = CvOpen;
    vfs.xDelete = CvDelete;
    vfs.xAccess = CvAccess;
    vfs.xFullPathname = CvFullPathname;
    vfs.xDlOpen = CvDlOpen;
    vfs.xDlError = CvDlError;
    vfs.xDlSym = CvDlSym;
    vfs.xDlClose = CvDlClose;
    vfs.xRandomness = CvRandomness;
    vfs.xSleep = CvSleep;
    vfs.xCurrentTime = CvCurrentTime;
    vfs.xGetLastError = CvGetLastError;
    vfs.xCurrentTimeInt64 = CvCurrentTimeInt64;
    ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ok ? kFaultVfsName : nullptr;
}

// The reason a write of the database failed, in the words of the file system (the default VFS
// turns ENOSPC into SQLITE_FULL and other write failures into SQLITE_IOERR).
std::string WriteFailureReason(sqlite3* db) {
  const int rc = sqlite3_extended_errcode(db) & 0xff;
  if (rc == SQLITE_FULL) return std::strerror(ENOSPC);
  if (rc == SQLITE_IOERR) return std::strerror(EIO);
  return sqlite3_errmsg(db);
}

// A statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

// FNV-1a, 64 bits, over the fields of the seal layout (item_store.h).
struct Digest {
  std::uint64_t h = 14695981039346656037ull;
  void Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void U64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes(b, 8);
  }
  void Blob(const void* p, int n) {
    U64(static_cast<std::uint64_t>(n > 0 ? n : 0));
    if (p != nullptr && n > 0) Bytes(p, static_cast<std::size_t>(n));
  }
};

// The digest of the store's tag and members; false when the tables cannot be read. One pass
// over the member table: O(size of the store).
bool ComputeSeal(sqlite3* db, std::uint64_t* out) {
  Digest d;
  {
    Stmt tag(db, "SELECT tag FROM store_tag ORDER BY rowid");
    if (!tag) return false;
    int rc;
    while ((rc = sqlite3_step(tag.s)) == SQLITE_ROW) d.Blob(sqlite3_column_blob(tag.s, 0), sqlite3_column_bytes(tag.s, 0));
    if (rc != SQLITE_DONE) return false;
  }
  Stmt st(db, "SELECT id, parent, kind, instance, created, name, data FROM member ORDER BY id");
  if (!st) return false;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    for (int c = 0; c < 4; ++c) d.U64(static_cast<std::uint64_t>(sqlite3_column_int64(st.s, c)));
    const double created = sqlite3_column_double(st.s, 4);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &created, 8);
    d.U64(bits);
    const void* name = sqlite3_column_blob(st.s, 5);
    d.Blob(name, sqlite3_column_bytes(st.s, 5));
    const bool present = sqlite3_column_type(st.s, 6) != SQLITE_NULL;
    const unsigned char flag = present ? 1 : 0;
    d.Bytes(&flag, 1);
    const void* data = sqlite3_column_blob(st.s, 6);
    d.Blob(data, sqlite3_column_bytes(st.s, 6));
  }
  if (rc != SQLITE_DONE) return false;
  *out = d.h;
  return true;
}

// Stores the seal of the open database in store_seal (created when absent) and sets the
// format mark in the SQLite header, both inside the writer's transaction.
bool WriteSeal(sqlite3* db) {
  std::uint64_t seal = 0;
  if (!ComputeSeal(db, &seal)) return false;
  const std::string sql = "CREATE TABLE IF NOT EXISTS store_seal(digest BLOB NOT NULL); DELETE FROM store_seal;"
                          " PRAGMA user_version = " + std::to_string(kSealedStoreFormat) + ";";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(seal >> (8 * i));
  Stmt ins(db, "INSERT INTO store_seal(digest) VALUES(?1)");
  if (!ins) return false;
  sqlite3_bind_blob(ins.s, 1, b, 8, SQLITE_TRANSIENT);
  return sqlite3_step(ins.s) == SQLITE_DONE;
}

// What a store opened for reading says of its seal. A store with the format mark, or with a
// seal table, is sealed and must hold its seal; one with neither was written before stores
// were sealed (or had both removed, which no reader can tell apart) and is read unverified.
enum class SealState { kSealed, kUnsealed, kUnreadable };

SealState ExamineSeal(sqlite3* db, std::string* why) {
  Stmt version(db, "PRAGMA user_version");
  Stmt table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_seal'");
  if (!version || !table || sqlite3_step(version.s) != SQLITE_ROW || sqlite3_step(table.s) != SQLITE_ROW) {
    *why = std::string("its format cannot be read: ") + sqlite3_errmsg(db);
    return SealState::kUnreadable;
  }
  const bool marked = sqlite3_column_int64(version.s, 0) != 0;
  const bool hasTable = sqlite3_column_int64(table.s, 0) != 0;
  return marked || hasTable ? SealState::kSealed : SealState::kUnsealed;
}

// Checks the seal of a store opened for reading; the reason in *why when it does not hold.
bool SealHolds(sqlite3* db, std::string* why) {
  Stmt st(db, "SELECT digest FROM store_seal LIMIT 2");
  if (!st) {
    *why = "it is marked as sealed but its seal is missing (the file was changed after it was written)";
    return false;
  }
  if (sqlite3_step(st.s) != SQLITE_ROW || sqlite3_column_bytes(st.s, 0) != 8) {
    *why = "its seal is missing or malformed";
    return false;
  }
  std::uint64_t stored = 0;
  const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
  for (int i = 0; i < 8; ++i) stored |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  if (sqlite3_step(st.s) != SQLITE_DONE) {
    *why = "it has more than one seal";
    return false;
  }
  std::uint64_t now = 0;
  if (!ComputeSeal(db, &now)) {
    *why = std::string("its members cannot be read: ") + sqlite3_errmsg(db);
    return false;
  }
  if (now != stored) {
    *why = "its contents do not match their seal (the file was changed or damaged after it was written)";
    return false;
  }
  return true;
}

// The URI that opens `path` read-only and immutable: "file:" and the absolute path with every
// byte outside the unreserved set and "/" percent-encoded (a "?", "#" or "%" in a file name
// stays part of the name).
std::string ReadOnlyUri(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    if (!ec) abs = full.string();
  }
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : abs) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?mode=ro&immutable=1";
}

// One open store file. Shared by every handle opened below it.
struct StoreFile {
  sqlite3* db = nullptr;
  std::string path;     // the store file
  std::string display;  // the name as the user wrote it
  bool writing = false;
  // Writers: the temporary file SQLite writes (exclusive, random, removed on a termination
  // signal), renamed over `path` at commit.
  std::unique_ptr<AtomicFile> out;
  // The first write that failed: the store can no longer be committed (a failed write may have
  // ended the transaction, and the file is not whole).
  std::string failure;
  ~StoreFile() { Release(false, nullptr); }
  // Notes a failed write of a writer; returns `status` for the caller.
  int WriteFailed(int status, const std::string& what) {
    const std::string text = what + ": " + WriteFailureReason(db);
    if (failure.empty()) failure = text;
    return Fail(status, text);
  }
  // Closes the database; a writer either renames its temporary file over the store or removes
  // it. Returns false (the reason in *why) when committing failed.
  bool Release(bool commit, std::string* why) {
    bool ok = commit && failure.empty();
    if (db != nullptr) {
      if (writing && ok && !WriteSeal(db)) {
        failure = std::string("cannot seal the store: ") + WriteFailureReason(db);
        ok = false;
      }
      if (writing && ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failure = WriteFailureReason(db);
        ok = false;
      }
      if (sqlite3_close(db) != SQLITE_OK) {
        if (ok) failure = std::string("the database cannot be closed: ") + sqlite3_errmsg(db);
        ok = false;
        sqlite3_close_v2(db);  // closes once the last statement is gone
      }
      db = nullptr;
    }
    if (out != nullptr) {
      if (ok) {
        try {
          out->Commit();
        } catch (const DataError& e) {
          failure = e.what();
          ok = false;
        }
      }
      out.reset();  // removes the temporary file unless it was committed
    }
    if (!ok && why != nullptr) *why = failure;
    return ok;
  }
};

double NowHost() { return static_cast<double>(std::time(nullptr)) + kEpoch1960; }

}  // namespace
}  // namespace kav::runtime

struct kav::host::StoreHandle {
  std::shared_ptr<kav::runtime::StoreFile> file;
  std::int64_t id = 0;  // member id; 0 for the store itself
  int kind = 0;
  bool writing = false;
  std::string where;  // "store/member/path" for messages
  // record
  std::vector<char> data;
  std::size_t pos = 0;
  // directory listing
  std::vector<kav::host::StoreEntry> entries;
  std::size_t next = 0;
  bool listed = false;
};

namespace kav::runtime {

bool ParseTypeString(std::string_view types, std::vector<TypeItem>* items) {
  items->clear();
  std::size_t k = 0;
  while (k < types.size()) {
    TypeItem it{0, false, 1};
    if (types[k] == '*') {
      it.star = true;
      ++k;
    } else if (std::isdigit(static_cast<unsigned char>(types[k]))) {
      std::int64_t n = 0;
      while (k < types.size() && std::isdigit(static_cast<unsigned char>(types[k]))) {
        n = n * 10 + (types[k] - '0');
        if (n > (std::int64_t{1} << 53)) return false;
        ++k;
      }
      it.count = n;
    }
    if (k >= types.size()) return false;
    it.letter = types[k++];
    if (std::strchr("ildcbD", it.letter) == nullptr) return false;
    if (it.letter == 'D' && (it.star || it.count != 1)) return false;
    items->push_back(it);
  }
  return true;
}

namespace {

using host::StoreHandle;

std::size_t LetterSize(char c) {
  switch (c) {
    case 'i': return 4;
    case 'l': case 'd': return 8;
    default: return 1;
  }
}

bool KnownKind(int kind) { return kind == host::kStoreKindDir || kind == host::kStoreKindRecord; }

std::string MemberText(const void* p, int n) {
  return p != nullptr && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// A directory's entries in stored order. A member of a kind no writer gives, or a name and
// instance listed twice (a store whose unique index was dropped), makes the directory damaged:
// which of the two a reader found first would decide what the model is.
int ListDirectory(StoreHandle* h) {
  Stmt st(h->file->db, "SELECT name, kind, instance, created FROM member WHERE parent = ?1 ORDER BY id");
  if (!st) return Fail(host::kStoreIoFailure, "cannot list " + h->where + ": " + sqlite3_errmsg(h->file->db));
  sqlite3_bind_int64(st.s, 1, h->id);
  std::set<std::pair<std::string, int>> seen;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    host::StoreEntry e{};
    const int n = sqlite3_column_bytes(st.s, 0);
    const void* p = sqlite3_column_blob(st.s, 0);
    const std::string name = MemberText(p, n);
    e.kind = sqlite3_column_int(st.s, 1);
    e.instance = sqlite3_column_int(st.s, 2);
    e.created = sqlite3_column_double(st.s, 3);
    if (!KnownKind(e.kind)) {
      return Fail(host::kStoreDamaged, h->where + "/" + name + " is a member of unknown kind " + std::to_string(e.kind));
    }
    if (!seen.emplace(name, e.instance).second) {
      return Fail(host::kStoreDamaged, h->where + "/" + name + " is stored twice");
    }
    e.nameLen = n < static_cast<int>(sizeof e.name) ? n : static_cast<int>(sizeof e.name) - 1;
    if (p != nullptr && e.nameLen > 0) std::memcpy(e.name, p, static_cast<std::size_t>(e.nameLen));
    h->entries.push_back(e);
  }
  if (rc != SQLITE_DONE) return Fail(host::kStoreIoFailure, "cannot list " + h->where);
  h->listed = true;
  return 0;
}

int VRead(StoreHandle* h, const char* types, std::va_list ap) {
  if (h == nullptr || h->file == nullptr || h->file->db == nullptr) {
    return Fail(host::kStoreBadHandle, "read from a closed item-store member");
  }
  std::vector<TypeItem> items;
  if (types == nullptr || !ParseTypeString(types, &items)) {
    return Fail(host::kStoreBadType, std::string("malformed type string \"") + (types ? types : "") + "\"");
  }
  for (const TypeItem& it : items) {
    if (it.letter == 'D') {
      auto* e = va_arg(ap, host::StoreEntry*);
      if (h->kind != host::kStoreKindDir && h->kind != host::kStoreKindStore) {
        return Fail(host::kStoreBadHandle, h->where + " is not a directory");
      }
      if (!h->listed) {
        if (int rc = ListDirectory(h); rc != 0) return rc;
      }
      if (h->next >= h->entries.size()) return host::kStoreEndOfDir;
      *e = h->entries[h->next++];
      continue;
    }
    std::int64_t n = it.count;
    if (it.star) n = va_arg(ap, int);
    void* dst = va_arg(ap, void*);
    if (h->kind != host::kStoreKindRecord) return Fail(host::kStoreBadHandle, h->where + " is not a record");
    if (n < 0) return Fail(host::kStoreBadType, "negative count " + std::to_string(n) + " reading " + h->where);
    const std::size_t size = LetterSize(it.letter);
    const std::size_t left = h->data.size() - h->pos;
    if (static_cast<std::uint64_t>(n) > left / size) {
      return Fail(host::kStoreShortRecord, "the record " + h->where + " holds " + std::to_string(left) +
                                               " more bytes; " + std::to_string(n) + " x " +
                                               std::to_string(size) + " were asked for");
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * size;
    if (bytes > 0) std::memcpy(dst, h->data.data() + h->pos, bytes);
    h->pos += bytes;
  }
  return 0;
}

int VWrite(StoreHandle* h, const char* types, std::va_list ap) {
  if (h == nullptr || h->file == nullptr || h->file->db == nullptr || !h->writing ||
      h->kind != host::kStoreKindRecord) {
    return Fail(host::kStoreBadHandle, "write to a member that is not a record open for writing");
  }
  std::vector<TypeItem> items;
  if (types == nullptr || !ParseTypeString(types, &items)) {
    return Fail(host::kStoreBadType, std::string("malformed type string \"") + (types ? types : "") + "\"");
  }
  for (const TypeItem& it : items) {
    if (it.letter == 'D') return Fail(host::kStoreBadType, "\"D\" cannot be written");
    std::int64_t n = it.count;
    if (it.star) n = va_arg(ap, int);
    const void* src = va_arg(ap, const void*);
    if (n < 0) return Fail(host::kStoreBadType, "negative count writing " + h->where);
    const std::size_t bytes = static_cast<std::size_t>(n) * LetterSize(it.letter);
    const char* c = static_cast<const char*>(src);
    if (bytes > 0) h->data.insert(h->data.end(), c, c + bytes);
  }
  return 0;
}

// Finds a member; 0 when absent, -1 when the query fails, -2 when it is stored twice (the
// writers' unique index forbids it: only a damaged store has two).
std::int64_t FindMember(sqlite3* db, std::int64_t parent, const char* name, int len, int instance,
                        int* kind) {
  Stmt st(db, "SELECT id, kind FROM member WHERE parent = ?1 AND name = ?2 AND instance = ?3 LIMIT 2");
  if (!st) return -1;
  sqlite3_bind_int64(st.s, 1, parent);
  sqlite3_bind_blob(st.s, 2, name, len, SQLITE_STATIC);
  sqlite3_bind_int(st.s, 3, instance);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  *kind = sqlite3_column_int(st.s, 1);
  const std::int64_t id = sqlite3_column_int64(st.s, 0);
  rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return -2;
  return rc == SQLITE_DONE ? id : -1;
}

int OpenStore(StoreHandle** out, std::string_view name, int access, host::StoreOpenInfo* info) {
  std::string path, error;
  if (Resolver()) {
    if (!Resolver()(name, access == host::kStoreWrite, &path, &error)) {
      return Fail(host::kStoreNotFound, error);
    }
  } else {
    path = std::string(name);
  }
  auto file = std::make_shared<StoreFile>();
  file->path = path;
  file->display = std::string(name);
  const std::string who = "the item store " + std::string(name) + " (" + path + ")";
  if (access == host::kStoreWrite) {
    file->writing = true;
    try {
      file->out = std::make_unique<AtomicFile>(path);
    } catch (const DataError& e) {
      return Fail(host::kStoreIoFailure, "cannot create " + who + ": " + e.what());
    }
    // The temporary file exists (created exclusively); SQLite opens that very file, never
    // through a link, and its writes go through the counting VFS.
    const char* vfs = CountedVfs();
    if (vfs == nullptr ||
        sqlite3_open_v2(file->out->TempPath().c_str(), &file->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, vfs) != SQLITE_OK) {
      const std::string reason = file->db != nullptr ? sqlite3_errmsg(file->db) : "SQLite has no file system layer";
      sqlite3_close(file->db);
      file->db = nullptr;
      return Fail(host::kStoreIoFailure, "cannot create " + who + ": " + reason);
    }
    const char* schema =
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
        "CREATE TABLE store_tag(tag BLOB NOT NULL);"
        "CREATE TABLE member(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
        " kind INTEGER NOT NULL, instance INTEGER NOT NULL, data BLOB, created REAL NOT NULL);"
        "CREATE UNIQUE INDEX member_key ON member(parent, name, instance);";
    if (sqlite3_exec(file->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return file->WriteFailed(host::kStoreIoFailure, "cannot create " + who);
    }
    Stmt tag(file->db, "INSERT INTO store_tag(tag) VALUES(?1)");
    if (!tag) return file->WriteFailed(host::kStoreIoFailure, "cannot create " + who);
    sqlite3_bind_blob(tag.s, 1, kStoreTag, kStoreTagLen, SQLITE_STATIC);
    if (sqlite3_step(tag.s) != SQLITE_DONE) return file->WriteFailed(host::kStoreIoFailure, "cannot create " + who);
  } else {
    // Only a regular file can be a store: a directory, a FIFO (opening it would wait for a
    // writer) or a device (/dev/zero never ends) is refused before SQLite opens anything.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Fail(host::kStoreNotFound, who + " does not exist");
      return Fail(host::kStoreNotAStore, who + " cannot be examined: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return Fail(host::kStoreNotAStore, who + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file"));
    }
    // Strictly read-only: immutable=1 makes SQLite take no lock and create no file beside the
    // store (no -shm or -wal, even for a database left in WAL mode), so a store in a read-only
    // folder reads like any other.
    if (sqlite3_open_v2(ReadOnlyUri(path).c_str(), &file->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(file->db);
      file->db = nullptr;
      return Fail(host::kStoreNotAStore, who + " cannot be opened as an item store");
    }
    Stmt tag(file->db, "SELECT tag FROM store_tag LIMIT 2");
    Stmt members(file->db, "SELECT id, parent, name, kind, instance, data, created FROM member LIMIT 1");
    if (!tag || !members || sqlite3_step(tag.s) != SQLITE_ROW) {
      return Fail(host::kStoreNotAStore,
                  "the file " + path + " named by " + std::string(name) + " is not an item store");
    }
    if (info != nullptr) {
      const int n = sqlite3_column_bytes(tag.s, 0);
      info->tagLen = n < 16 ? n : 16;
      if (info->tagLen > 0) std::memcpy(info->tag, sqlite3_column_blob(tag.s, 0), static_cast<std::size_t>(info->tagLen));
    }
    if (sqlite3_step(tag.s) != SQLITE_DONE) {
      return Fail(host::kStoreNotAStore, "the file " + path + " named by " + std::string(name) + " has more than one store tag");
    }
    std::string why;
    const SealState seal = ExamineSeal(file->db, &why);
    if (seal == SealState::kUnreadable || (seal == SealState::kSealed && !SealHolds(file->db, &why))) {
      return Fail(host::kStoreDamaged, who + " is damaged: " + why);
    }
    if (info != nullptr) info->unsealed = seal == SealState::kUnsealed ? 1 : 0;
  }
  auto* h = new StoreHandle;
  h->file = std::move(file);
  h->kind = host::kStoreKindStore;
  h->writing = access == host::kStoreWrite;
  h->where = std::string(name);
  if (info != nullptr && access == host::kStoreWrite) {
    std::memcpy(info->tag, kStoreTag, kStoreTagLen);
    info->tagLen = kStoreTagLen;
    info->unsealed = 0;
  }
  *out = h;
  return 0;
}

int Open(StoreHandle* parent, StoreHandle** out, const char* name, int nameLen, const int* instance,
         int kind, int access, host::StoreOpenInfo* info) {
  if (out == nullptr) return Fail(host::kStoreBadHandle, "open without a handle to fill");
  *out = nullptr;
  if (name == nullptr || nameLen < 0) return Fail(host::kStoreBadType, "open with no member name");
  if (kind == host::kStoreKindStore) return OpenStore(out, std::string_view(name, static_cast<std::size_t>(nameLen)), access, info);
  if (parent == nullptr || parent->file == nullptr || parent->file->db == nullptr ||
      (parent->kind != host::kStoreKindStore && parent->kind != host::kStoreKindDir)) {
    return Fail(host::kStoreBadHandle, "open of a member below something that is not an open directory");
  }
  if (kind != host::kStoreKindDir && kind != host::kStoreKindRecord) {
    return Fail(host::kStoreBadType, "unknown member kind " + std::to_string(kind));
  }
  sqlite3* db = parent->file->db;
  const int inst = instance != nullptr && *instance > 0 ? *instance : 0;
  const std::string where = parent->where + "/" + std::string(name, static_cast<std::size_t>(nameLen));
  int found = 0;
  std::int64_t id = FindMember(db, parent->id, name, nameLen, inst, &found);
  if (id == -2) return Fail(host::kStoreDamaged, where + " is stored twice");
  if (id < 0) return Fail(host::kStoreIoFailure, "cannot read " + where + ": " + sqlite3_errmsg(db));
  const bool writing = access == host::kStoreWrite;
  if (writing && !parent->writing) return Fail(host::kStoreBadHandle, "write below a store opened for reading");
  if (id > 0 && found != kind) {
    // A member of the name is there but of another kind: the store is damaged, and the member
    // must not pass for an absent optional one.
    const auto kindText = [](int k) {
      return k == host::kStoreKindDir ? std::string("directory")
             : k == host::kStoreKindRecord ? std::string("record")
                                           : "member of unknown kind " + std::to_string(k);
    };
    return Fail(writing ? host::kStoreBadHandle : host::kStoreDamaged,
                where + " is a " + kindText(found) + ", not a " + kindText(kind));
  }
  auto h = std::make_unique<StoreHandle>();
  h->file = parent->file;
  h->kind = kind;
  h->writing = writing;
  h->where = where;
  if (id == 0) {
    if (!writing) return Fail(host::kStoreNotFound, where + " does not exist");
    Stmt ins(db, "INSERT INTO member(parent, name, kind, instance, data, created) VALUES(?1, ?2, ?3, ?4, NULL, ?5)");
    if (!ins) return parent->file->WriteFailed(host::kStoreIoFailure, "cannot write " + where);
    sqlite3_bind_int64(ins.s, 1, parent->id);
    sqlite3_bind_blob(ins.s, 2, name, nameLen, SQLITE_STATIC);
    sqlite3_bind_int(ins.s, 3, kind);
    sqlite3_bind_int(ins.s, 4, inst);
    sqlite3_bind_double(ins.s, 5, NowHost());
    if (sqlite3_step(ins.s) != SQLITE_DONE) return parent->file->WriteFailed(host::kStoreIoFailure, "cannot write " + where);
    id = sqlite3_last_insert_rowid(db);
  } else if (kind == host::kStoreKindRecord && !writing) {
    Stmt sel(db, "SELECT data FROM member WHERE id = ?1");
    if (!sel) return Fail(host::kStoreIoFailure, "cannot read " + where);
    sqlite3_bind_int64(sel.s, 1, id);
    if (sqlite3_step(sel.s) != SQLITE_ROW) return Fail(host::kStoreIoFailure, "cannot read " + where);
    const int n = sqlite3_column_bytes(sel.s, 0);
    const char* p = static_cast<const char*>(sqlite3_column_blob(sel.s, 0));
    if (n > 0 && p != nullptr) h->data.assign(p, p + n);
  }
  h->id = id;
  *out = h.release();
  return 0;
}

int Close(StoreHandle* h, int disposition) {
  if (h == nullptr) return Fail(host::kStoreBadHandle, "close of no handle");
  std::unique_ptr<StoreHandle> owned(h);
  int rc = 0;
  if (h->writing && h->kind == host::kStoreKindRecord && h->file->db != nullptr) {
    Stmt up(h->file->db, "UPDATE member SET data = ?1 WHERE id = ?2");
    if (!up) return h->file->WriteFailed(host::kStoreIoFailure, "cannot write " + h->where);
    sqlite3_bind_blob(up.s, 1, h->data.data(), static_cast<int>(h->data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(up.s, 2, h->id);
    if (sqlite3_step(up.s) != SQLITE_DONE) rc = h->file->WriteFailed(host::kStoreIoFailure, "cannot write " + h->where);
  }
  if (h->kind == host::kStoreKindStore) {
    const bool commit = h->writing && disposition == host::kStoreCommit;
    std::string why;
    if (!h->file->Release(commit, &why) && commit) {
      rc = Fail(host::kStoreIoFailure,
                "cannot write the item store " + h->file->display + " (" + h->file->path + "): " + why);
    }
  }
  return rc;
}

const char* LastError() { return g_lastError.c_str(); }

const host::StoreOps kOps = {Open, VRead, VWrite, Close, LastError};

}  // namespace

const host::StoreOps* RuntimeStoreOps() { return &kOps; }

bool SealStoreFile(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  const bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK && WriteSeal(db) &&
                  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) *error = "cannot seal " + path + ": " + sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}
void SetStoreResolver(StoreResolver resolver) { Resolver() = std::move(resolver); }

}  // namespace kav::runtime
