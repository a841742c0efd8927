// The item-store service of the host: a store is a tree of named members (directories and
// records), each record a byte stream read and written through type strings. The procedure
// opens members below a parent handle, reads records with `read`, lists directories with "D",
// and closes what it opened. Writers (the fitting procedures) open a store with access
// kStoreWrite; the store becomes visible only when its root is closed with kStoreCommit.
//
// Type strings: a sequence of items, each a letter optionally preceded by a decimal count or
// by `*`.
//   i  int32      l  int64      d  double      c  character bytes      b  raw bytes
//   D  (read only) the next entry of a directory, into a StoreEntry
// A plain letter takes one pointer argument; "12d" is 12 values to one pointer; "*d" takes an
// int count (int64 for "*b"/"*c" is not accepted: counts are int) and then the pointer. Reads
// continue where the previous read of the same open record stopped; writes append.
//   int n; host::xysread(rec, "i", &n);  std::vector<char> t(n); host::xysread(rec, "*c", n, t.data());
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kav::host {

struct StoreHandle;  // an open store, directory or record

// Member kinds.
inline constexpr int kStoreKindStore = 1;
inline constexpr int kStoreKindDir = 4;
inline constexpr int kStoreKindRecord = 16;

// Access modes of open.
inline constexpr int kStoreRead = 1;
inline constexpr int kStoreWrite = 2;

// Close dispositions: keep (records, directories, a store opened for reading), commit a store
// being written, discard a store being written.
inline constexpr int kStoreKeep = 0;
inline constexpr int kStoreCommit = 1;
inline constexpr int kStoreDiscard = 5;

// Statuses. Non-zero statuses other than the end of a directory listing are failures; the
// negative ones are failures of the container itself.
inline constexpr int kStoreOk = 0;
inline constexpr int kStoreEndOfDir = 129199;                        // 0x1F8AF
inline constexpr int kStoreNotFound = static_cast<int>(0x8001F8A1);  // member or store absent
inline constexpr int kStoreNotAStore = -2;    // the file exists but is not an item store
inline constexpr int kStoreShortRecord = -3;  // a read asks for more bytes than are left
inline constexpr int kStoreBadType = -4;      // malformed type string, or a count below 0
inline constexpr int kStoreIoFailure = -5;    // the database or the file system failed
inline constexpr int kStoreBadHandle = -6;    // wrong kind of handle for the call
inline constexpr int kStoreDamaged = -7;      // a member stored twice, or of a kind no writer gives it

// What open reports about a store: its tag (bytes 2 and 3 are 0 and 5 for a model store), and
// whether it carries no seal (1: written before stores were sealed; its contents cannot be
// verified, and the caller warns that it reads it unverified).
struct StoreOpenInfo {
  char tag[16];
  std::int32_t tagLen;
  std::int32_t unsealed;
};

// One directory entry, as "D" delivers it.
struct StoreEntry {
  char name[256];
  std::int32_t nameLen;
  std::int32_t kind;      // kStoreKindDir or kStoreKindRecord
  std::int32_t instance;
  double created;         // creation time, seconds since 1960-01-01 (the host's datetime)
};

struct StoreOps {
  // Opens member `name` (exact bytes) of `kind` below `parent` (null for a store: `name` is
  // then "lib.member"). `instance` null means instance 0. For a store, `info` receives the
  // tag. With kStoreWrite a missing member (or store) is created; an existing record is
  // emptied.
  int (*open)(StoreHandle* parent, StoreHandle** out, const char* name, int nameLen,
              const int* instance, int kind, int access, StoreOpenInfo* info);
  int (*vread)(StoreHandle* h, const char* types, std::va_list args);
  int (*vwrite)(StoreHandle* h, const char* types, std::va_list args);
  int (*close)(StoreHandle* h, int disposition);
  // Text of the last failure (naming the file and the member), for messages.
  const char* (*lastError)();
};

// Convenience forms.
int xysopen(StoreHandle* parent, StoreHandle** out, const char* name, int nameLen,
            const int* instance, int kind, int access = kStoreRead, StoreOpenInfo* info = nullptr);
int xysread(StoreHandle* h, const char* types, ...);
int xyswrit(StoreHandle* h, const char* types, ...);
int xysclos(StoreHandle* h, int disposition);
const char* xyserr();

}  // namespace kav::host
