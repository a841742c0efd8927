// The installed host operation table and the formatting helper that needs no host state.
#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kav::host {

namespace {
const HostOps* g_ops = nullptr;
}

void Install(const HostOps* ops) { g_ops = ops; }
bool Installed() { return g_ops != nullptr; }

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
  const int n = std::vsnprintf(buf, static_cast<std::size_t>(size > 0 ? size : 0), format, ap);
  va_end(ap);
  return (n < 0 || n >= size) ? -1 : n;
}

}  // namespace kav::host
