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

// Parses a type string into its items; false for a malformed string. Exposed for tests.
struct TypeItem {
  char letter;
  bool star;        // the count comes from the argument list
  std::int64_t count;
};
bool ParseTypeString(std::string_view types, std::vector<TypeItem>* items);

}  // namespace kav::runtime
