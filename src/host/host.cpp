// The installed host operation table and the formatting helper that needs no host state.
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kav::host {

namespace {
// The table set by Install; null until then and after a null Install, which Ops treats as fatal.
const HostOps* g_ops = nullptr;
}

void Install(const HostOps* ops) { g_ops = ops; }
bool Installed() { return g_ops != nullptr; }

// Aborts the process instead of raising HostExit, so no host operation is ever called through a
// null table.
const HostOps& Ops() {
  if (g_ops == nullptr) {
    std::fputs("kav: internal error: a host operation was called before the host was installed\n",
               stderr);
    std::abort();
  }
  return *g_ops;
}

int xpsstr(char* buf, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A non-positive size becomes 0, so vsnprintf writes nothing and only measures the text.
  const int n = std::vsnprintf(buf, static_cast<std::size_t>(size > 0 ? size : 0), format, ap);
  va_end(ap);
  // A cut text also fails: size 4 with "hello" gives n = 5 and so -1, although buf then holds
  // "hel" and its NUL.
  return (n < 0 || n >= size) ? -1 : n;
}

}  // namespace kav::host

// --- Item stores ---------------------------------------------------------------------------------
#include "host/store.h"

namespace kav::host {

namespace {
// Checks Installed first, so store calls without a host fail instead of aborting in Ops; a host
// with no store table also yields null.
const StoreOps* StoreTable() { return Installed() ? Ops().store : nullptr; }
}  // namespace

int xysopen(StoreHandle* parent, StoreHandle** out, const char* name, int nameLen,
            const int* instance, int kind, int access, StoreOpenInfo* info) {
  *out = nullptr;
  const StoreOps* s = StoreTable();
  if (s == nullptr) return kStoreIoFailure;
  return s->open(parent, out, name, nameLen, instance, kind, access, info);
}

int xysread(StoreHandle* h, const char* types, ...) {
  const StoreOps* s = StoreTable();
  if (s == nullptr) return kStoreIoFailure;
  va_list ap;
  va_start(ap, types);
  // The variadic arguments reach the store as one va_list; xyswrit does the same through vwrite.
  const int rc = s->vread(h, types, ap);
  va_end(ap);
  return rc;
}

int xyswrit(StoreHandle* h, const char* types, ...) {
  const StoreOps* s = StoreTable();
  if (s == nullptr) return kStoreIoFailure;
  va_list ap;
  va_start(ap, types);
  const int rc = s->vwrite(h, types, ap);
  va_end(ap);
  return rc;
}

int xysclos(StoreHandle* h, int disposition) {
  const StoreOps* s = StoreTable();
  if (s == nullptr) return kStoreIoFailure;
  return s->close(h, disposition);
}

const char* xyserr() {
  const StoreOps* s = StoreTable();
  return s == nullptr ? "item stores are not available in this host" : s->lastError();
}

}  // namespace kav::host
