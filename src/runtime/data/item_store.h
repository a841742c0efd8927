// Item stores of the runtime: one SQLite database file per store (`lib.name` is
// `dir/name.kst`) holding the member tree (parent, name as bytes, kind, instance, record bytes,
// creation time) and the store tag. This file gives the host table of the service
// (host/store.h), which both reads and writes stores.
//
// A store opened for writing is written in one transaction into a temporary file beside the
// target, renamed over it when the root is closed with kStoreCommit; closed any other way (or
// left open when the service is torn down) the temporary file is removed, so a store is either
// complete or absent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store.h"

namespace kav::runtime {

// The tag every store carries; bytes 2 and 3 (0 and 5) mark a model store.
inline constexpr char kStoreTag[] = {'K', 'S', 0, 5, 'v', '1'};
inline constexpr int kStoreTagLen = 6;
// The format mark of a sealed store: the SQLite header's user_version, set in the writer's
// transaction with the seal. Stores written before sealing have 0 there (SQLite's default).
inline constexpr int kSealedStoreFormat = 1;
// File name extension of stores.
inline constexpr std::string_view kStoreExt = ".kst";

// Resolves a store name ("lib.name" or "name") to its file path. Returns false with a message
// for an unassigned library or an invalid name; `write` asks for a writable library.
using StoreResolver = std::function<bool(std::string_view name, bool write, std::string* path,
                                         std::string* error)>;

// The host table of the item-store service. The resolver is used by open for a store name;
// without one a store name is taken as a file path.
const host::StoreOps* RuntimeStoreOps();
void SetStoreResolver(StoreResolver resolver);

// The seal of a store: a 64-bit FNV-1a digest over the store tag and every member row in id
// order, each field in a fixed little-endian layout (lengths before bytes):
//   tag:    u64 length, bytes                       (every tag row, in rowid order)
//   member: i64 id, i64 parent, i64 kind, i64 instance, f64 creation time (its bits),
//           u64 name length, name bytes, u8 data present, u64 data length, data bytes
// The writer stores it (table store_seal, 8 bytes little-endian) as it commits; a reader
// recomputes it when it opens the store, and a sealed store (one with the format mark or a
// store_seal table) whose content does not give its seal, or whose seal is gone, is damaged: a
// changed estimate, scale or level is then an error instead of another model. A store with
// neither the mark nor a seal table was written before stores were sealed: it is read (its
// fields are checked as any store's) and open reports it as unsealed, for the caller's warning.
// tests/scripts/hostile_inputs.py computes the same digest.
//
// SealStoreFile recomputes and stores the seal of an existing store file: for tests and the
// fuzz harness, which damage a store's records under a valid seal to reach the reader's checks
// of what a record holds. Returns false with the reason in *error.
bool SealStoreFile(const std::string& path, std::string* error);

// Parses a type string into its items; false for a malformed string. Exposed for tests.
struct TypeItem {
  char letter;
  bool star;        // the count comes from the argument list
  std::int64_t count;
};
bool ParseTypeString(std::string_view types, std::vector<TypeItem>* items);

}  // namespace kav::runtime
