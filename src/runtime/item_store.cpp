// The item-store service over SQLite: handles for stores, directories and records, the type
// string reader and writer, directory listings in stored order, and the write-then-rename
// commit of a store.
#include "runtime/item_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace kav::runtime {

namespace {

// Seconds between 1960-01-01 (the host's datetime origin) and 1970-01-01.
constexpr double kEpoch1960 = 315619200.0;

// Holds the message of the most recent failure on each thread; LastError hands out its buffer,
// which stays valid only until the next Fail on the same thread.
thread_local std::string g_lastError;
// A function-local static holds the resolver. While it is empty, OpenStore uses the given name
// directly as the file path.
StoreResolver& Resolver() {
  static StoreResolver r;
  return r;
}

// Records the message and passes the status through, so callers can write `return Fail(...)` in
// one line.
int Fail(int status, std::string text) {
  g_lastError = std::move(text);
  return status;
}

// One open store file. Shared by every handle opened below it.
struct StoreFile {
  // One connection is shared by all handles opened below the store through `shared_ptr`. Release
  // sets it to null, so a member handle that outlives its store's Close then fails with "closed"
  // or "not an open directory".
  sqlite3* db = nullptr;
  std::string path;     // the store file
  // Named as the store path plus ".tmp-kav-" and the process id. The real path is replaced only
  // when a commit succeeds.
  std::string tmp;      // the temporary file being written (writers only)
  std::string display;  // the name as the user wrote it
  bool writing = false;
  // A store that is dropped without an explicit Close, including by an early return in OpenStore,
  // is rolled back and its temporary file removed.
  ~StoreFile() { Release(false); }
  // Closes the database; a writer either renames its temporary file over the store or removes
  // it. Returns false when committing failed.
  bool Release(bool commit) {
    // The order is COMMIT, then close, then rename. The rename runs only when both earlier steps
    // succeeded, so a failed commit leaves any earlier store file untouched and deletes the
    // temporary one. For a reader, `ok` reflects only the close. Because `db` is set to null, a
    // second call does nothing and returns true.
    bool ok = true;
    if (db != nullptr) {
      if (writing) {
        ok = commit && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      // The close is attempted even after a failed commit, and its result is combined with the
      // commit's result.
      ok = sqlite3_close(db) == SQLITE_OK && ok;
      db = nullptr;
      if (writing) {
        std::error_code ec;
        if (ok) {
          fs::rename(tmp, path, ec);
          ok = !ec;
        }
        if (!ok) fs::remove(tmp, ec);
      }
    }
    return ok;
  }
};

// A statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    // A failed prepare leaves `s` null, which the bool test reports. `sqlite3_finalize` accepts
    // null, so the destructor needs no check.
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

// Wall-clock seconds counted from the host's 1960 origin, stored as the `created` time of new
// members.
double NowHost() { return static_cast<double>(std::time(nullptr)) + kEpoch1960; }

}  // namespace
}  // namespace kav::runtime

struct kav::host::StoreHandle {
  std::shared_ptr<kav::runtime::StoreFile> file;
  // Members directly under the store have parent 0, so the store handle's id 0 is the parent key
  // for top-level listings.
  std::int64_t id = 0;  // member id; 0 for the store itself
  int kind = 0;
  bool writing = false;
  std::string where;  // "store/member/path" for messages
  // record
  std::vector<char> data;
  // Read cursor into `data`. Each successful VRead item advances it.
  std::size_t pos = 0;
  // directory listing
  std::vector<kav::host::StoreEntry> entries;
  // The directory listing is fetched once, on the first "D" read. `next` walks it until
  // kStoreEndOfDir.
  std::size_t next = 0;
  bool listed = false;
};

namespace kav::runtime {

// Each item is an optional `*` or a decimal count, then one letter from "ildcbD". Example: "3d*cD"
// gives {d, count 3}, {c, star} and {D}. An empty string succeeds with no items. A trailing count
// such as "12" fails. "D" accepts neither a count nor a star.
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
        // Caps the count at 2^53 while digits accumulate, so `n * 10` cannot overflow `int64_t`.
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

// Size in bytes of one element per letter. 'c' and 'b' are single bytes, so a count of them is a
// byte count.
std::size_t LetterSize(char c) {
  switch (c) {
    case 'i': return 4;
    case 'l': case 'd': return 8;
    default: return 1;
  }
}

int ListDirectory(StoreHandle* h) {
  // `ORDER BY id` gives the order of insertion, which is the stored order of the listing.
  Stmt st(h->file->db, "SELECT name, kind, instance, created FROM member WHERE parent = ?1 ORDER BY id");
  if (!st) return Fail(host::kStoreIoFailure, "cannot list " + h->where + ": " + sqlite3_errmsg(h->file->db));
  sqlite3_bind_int64(st.s, 1, h->id);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    host::StoreEntry e{};
    const int n = sqlite3_column_bytes(st.s, 0);
    const void* p = sqlite3_column_blob(st.s, 0);
    // A name at least as long as `e.name` is cut to one byte less than the buffer. Since `e` is
    // value-initialized, the byte after the name stays zero.
    e.nameLen = n < static_cast<int>(sizeof e.name) ? n : static_cast<int>(sizeof e.name) - 1;
    if (p != nullptr && e.nameLen > 0) std::memcpy(e.name, p, static_cast<std::size_t>(e.nameLen));
    e.kind = sqlite3_column_int(st.s, 1);
    e.instance = sqlite3_column_int(st.s, 2);
    e.created = sqlite3_column_double(st.s, 3);
    h->entries.push_back(e);
  }
  if (rc != SQLITE_DONE) return Fail(host::kStoreIoFailure, "cannot list " + h->where);
  h->listed = true;
  return 0;
}

// Each item consumes its arguments in order: a `StoreEntry*` for "D"; otherwise an `int` count
// when starred, then a destination pointer. Arguments are fetched before the kind check so that
// the `va_list` stays in step with `items`.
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
      // Not set through Fail: the end of a listing is a status, not an error message.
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
    // The comparison uses division so that a huge `n` cannot overflow `n * size`. Example: 10
    // bytes left and "3i" gives 3 > 10/4 = 2, so the read is refused and `pos` stays where it was
    // for this item.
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

// Bytes are only appended to `data`. Nothing reaches the database until Close runs the UPDATE.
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
    // A starred count is read as an `int` before its source pointer, matching the order used by
    // VRead.
    if (it.star) n = va_arg(ap, int);
    const void* src = va_arg(ap, const void*);
    if (n < 0) return Fail(host::kStoreBadType, "negative count writing " + h->where);
    const std::size_t bytes = static_cast<std::size_t>(n) * LetterSize(it.letter);
    const char* c = static_cast<const char*>(src);
    if (bytes > 0) h->data.insert(h->data.end(), c, c + bytes);
  }
  return 0;
}

// Finds a member; 0 when absent.
std::int64_t FindMember(sqlite3* db, std::int64_t parent, const char* name, int len, int instance,
                        int* kind) {
  // (parent, name, instance) is the unique key of `member`, so at most one row matches. A prepare
  // failure gives -1, which callers tell apart from 0 (absent).
  Stmt st(db, "SELECT id, kind FROM member WHERE parent = ?1 AND name = ?2 AND instance = ?3");
  if (!st) return -1;
  sqlite3_bind_int64(st.s, 1, parent);
  sqlite3_bind_blob(st.s, 2, name, len, SQLITE_STATIC);
  sqlite3_bind_int(st.s, 3, instance);
  if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
  *kind = sqlite3_column_int(st.s, 1);
  return sqlite3_column_int64(st.s, 0);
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
    // A leftover temporary file from an earlier run with the same process id is removed first, so
    // creation starts from an empty database.
    file->tmp = path + ".tmp-kav-" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove(file->tmp, ec);
    if (sqlite3_open_v2(file->tmp.c_str(), &file->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(file->db);
      file->db = nullptr;
      fs::remove(file->tmp, ec);
      return Fail(host::kStoreIoFailure, "cannot create " + who);
    }
    // Journaling and syncing are turned off because the temporary file is discarded on any
    // failure. The BEGIN stays open until Release commits or rolls back.
    const char* schema =
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
        "CREATE TABLE store_tag(tag BLOB NOT NULL);"
        "CREATE TABLE member(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
        " kind INTEGER NOT NULL, instance INTEGER NOT NULL, data BLOB, created REAL NOT NULL);"
        "CREATE UNIQUE INDEX member_key ON member(parent, name, instance);";
    if (sqlite3_exec(file->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(host::kStoreIoFailure, "cannot create " + who + ": " + sqlite3_errmsg(file->db));
    }
    Stmt tag(file->db, "INSERT INTO store_tag(tag) VALUES(?1)");
    if (!tag) return Fail(host::kStoreIoFailure, "cannot create " + who);
    sqlite3_bind_blob(tag.s, 1, kStoreTag, kStoreTagLen, SQLITE_STATIC);
    if (sqlite3_step(tag.s) != SQLITE_DONE) return Fail(host::kStoreIoFailure, "cannot create " + who);
  } else {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Fail(host::kStoreNotFound, who + " does not exist");
    if (sqlite3_open_v2(path.c_str(), &file->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(file->db);
      file->db = nullptr;
      return Fail(host::kStoreNotAStore, who + " cannot be opened as an item store");
    }
    Stmt tag(file->db, "SELECT tag FROM store_tag");
    // Prepared only to check that the `member` table exists with the expected columns. It is never
    // stepped.
    Stmt members(file->db, "SELECT id, parent, name, kind, instance, data, created FROM member LIMIT 1");
    if (!tag || !members || sqlite3_step(tag.s) != SQLITE_ROW) {
      return Fail(host::kStoreNotAStore,
                  "the file " + path + " named by " + std::string(name) + " is not an item store");
    }
    if (info != nullptr) {
      const int n = sqlite3_column_bytes(tag.s, 0);
      // At most 16 tag bytes are copied into `info`.
      info->tagLen = n < 16 ? n : 16;
      if (info->tagLen > 0) std::memcpy(info->tag, sqlite3_column_blob(tag.s, 0), static_cast<std::size_t>(info->tagLen));
    }
  }
  auto* h = new StoreHandle;
  h->file = std::move(file);
  h->kind = host::kStoreKindStore;
  h->writing = access == host::kStoreWrite;
  h->where = std::string(name);
  // A writer reports the tag it stored, which a reader gets back from `store_tag`.
  if (info != nullptr && access == host::kStoreWrite) {
    std::memcpy(info->tag, kStoreTag, kStoreTagLen);
    info->tagLen = kStoreTagLen;
  }
  *out = h;
  return 0;
}

int Open(StoreHandle* parent, StoreHandle** out, const char* name, int nameLen, const int* instance,
         int kind, int access, host::StoreOpenInfo* info) {
  if (out == nullptr) return Fail(host::kStoreBadHandle, "open without a handle to fill");
  *out = nullptr;
  if (name == nullptr || nameLen < 0) return Fail(host::kStoreBadType, "open with no member name");
  // A store is opened by name alone; `parent` is ignored.
  if (kind == host::kStoreKindStore) return OpenStore(out, std::string_view(name, static_cast<std::size_t>(nameLen)), access, info);
  if (parent == nullptr || parent->file == nullptr || parent->file->db == nullptr ||
      (parent->kind != host::kStoreKindStore && parent->kind != host::kStoreKindDir)) {
    return Fail(host::kStoreBadHandle, "open of a member below something that is not an open directory");
  }
  if (kind != host::kStoreKindDir && kind != host::kStoreKindRecord) {
    return Fail(host::kStoreBadType, "unknown member kind " + std::to_string(kind));
  }
  sqlite3* db = parent->file->db;
  // A missing or non-positive instance means instance 0.
  const int inst = instance != nullptr && *instance > 0 ? *instance : 0;
  const std::string where = parent->where + "/" + std::string(name, static_cast<std::size_t>(nameLen));
  int found = 0;
  std::int64_t id = FindMember(db, parent->id, name, nameLen, inst, &found);
  if (id < 0) return Fail(host::kStoreIoFailure, "cannot read " + where + ": " + sqlite3_errmsg(db));
  const bool writing = access == host::kStoreWrite;
  if (writing && !parent->writing) return Fail(host::kStoreBadHandle, "write below a store opened for reading");
  // A name that exists under another kind is reported as not found, rather than reused.
  if (id > 0 && found != kind) {
    return Fail(host::kStoreNotFound, where + " is a " + (found == host::kStoreKindDir ? "directory" : "record") +
                                          ", not a " + (kind == host::kStoreKindDir ? "directory" : "record"));
  }
  auto h = std::make_unique<StoreHandle>();
  h->file = parent->file;
  h->kind = kind;
  h->writing = writing;
  h->where = where;
  // Only a writer may create a member. The row starts with NULL data, which a record fills at
  // Close.
  if (id == 0) {
    if (!writing) return Fail(host::kStoreNotFound, where + " does not exist");
    Stmt ins(db, "INSERT INTO member(parent, name, kind, instance, data, created) VALUES(?1, ?2, ?3, ?4, NULL, ?5)");
    if (!ins) return Fail(host::kStoreIoFailure, "cannot write " + where);
    sqlite3_bind_int64(ins.s, 1, parent->id);
    sqlite3_bind_blob(ins.s, 2, name, nameLen, SQLITE_STATIC);
    sqlite3_bind_int(ins.s, 3, kind);
    sqlite3_bind_int(ins.s, 4, inst);
    sqlite3_bind_double(ins.s, 5, NowHost());
    if (sqlite3_step(ins.s) != SQLITE_DONE) return Fail(host::kStoreIoFailure, "cannot write " + where);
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
  // The handle is freed on every return path. For a record, the early return on a failed prepare
  // skips nothing else, because only store handles release the file.
  std::unique_ptr<StoreHandle> owned(h);
  int rc = 0;
  if (h->writing && h->kind == host::kStoreKindRecord && h->file->db != nullptr) {
    Stmt up(h->file->db, "UPDATE member SET data = ?1 WHERE id = ?2");
    if (!up) return Fail(host::kStoreIoFailure, "cannot write " + h->where);
    sqlite3_bind_blob(up.s, 1, h->data.data(), static_cast<int>(h->data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(up.s, 2, h->id);
    if (sqlite3_step(up.s) != SQLITE_DONE) rc = Fail(host::kStoreIoFailure, "cannot write " + h->where);
  }
  // Closing the store handle closes the shared connection. A reader's close result is ignored, and
  // so is a writer's when it was not asked to commit.
  if (h->kind == host::kStoreKindStore) {
    const bool commit = h->writing && disposition == host::kStoreCommit;
    if (!h->file->Release(commit) && commit) {
      rc = Fail(host::kStoreIoFailure, "cannot write the item store " + h->file->display + " (" + h->file->path + ")");
    }
  }
  return rc;
}

const char* LastError() { return g_lastError.c_str(); }

// The order of entries must match the field order of `host::StoreOps`.
const host::StoreOps kOps = {Open, VRead, VWrite, Close, LastError};

}  // namespace

const host::StoreOps* RuntimeStoreOps() { return &kOps; }
// Takes effect on later store opens only. Handles that are already open keep their resolved path.
void SetStoreResolver(StoreResolver resolver) { Resolver() = std::move(resolver); }

}  // namespace kav::runtime
