// The core entries of the host operation table: pools, log, exit, extensions, macro
// variables, options and titles. Data, report and output entries come from their services.
#include "runtime/core/host_runtime.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "runtime/core/memory_limit.h"
#include "runtime/core/message_catalog.h"
#include "runtime/core/ordered_tree.h"

namespace kav::runtime {

namespace {

// The runtime that every operation-table entry in this namespace acts on. MakeCurrent sets it,
// Message swaps it for one call, and the destructor clears it only when the runtime being
// destroyed is the current one.
HostRuntime* g_current = nullptr;

// Dereferences without a check, so no table entry may be called unless some runtime has been made
// current.
HostRuntime& Rt() { return *HostRuntime::Current(); }

// Upper-cases byte by byte with the C locale's toupper. The cast to unsigned char keeps bytes
// above 127 out of toupper's undefined negative range. Macro names and option names are compared
// through it, so "threads" and "THREADS" match.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The size and flag arguments are ignored. The entry returns 0 when the pool set hands back a pool
// and 1 when it gives null, and *pool holds that result either way.
int PoolCreate(host::Pool** pool, std::int64_t, std::uint32_t) {
  *pool = Rt().pools().Create();
  return *pool == nullptr ? 1 : 0;
}
int PoolDelete(host::Pool* pool) {
  Rt().pools().Delete(pool);
  return 0;
}
void* PoolAlloc(host::Pool* pool, std::size_t bytes, std::uint32_t) {
  return Rt().pools().Alloc(pool, bytes);
}
void PoolFree(host::Pool* pool, void* p) { Rt().pools().Free(pool, p); }
std::int64_t PoolTotal() { return Rt().pools().TotalBytes(); }
// A pool set with no limit reports INT64_MAX; that is passed on as 2^40 bytes instead, so callers
// always see a finite number. Any other limit is returned unchanged.
std::int64_t MemLimit() {
  const std::int64_t lim = Rt().pools().Limit();
  return lim == INT64_MAX ? std::int64_t{1} << 40 : lim;
}

// The severity comes from the catalog entry, or is Note for an unknown number. The step and any
// cutting of long text are left to Log::Add.
void LogMessage(int catalog, int number, const host::MsgArg* args, std::size_t n) {
  LogEntry e;
  e.catalog = catalog;
  e.number = number;
  const MessageDef* def = FindMessage(catalog, number);
  e.severity = def != nullptr ? def->severity : Severity::Note;
  e.text = FormatMessage(catalog, number, std::span<const host::MsgArg>(args, n));
  Rt().log().Add(std::move(e));
}

// Copies the raw template, with its %1 placeholders still in it, as a C string. For example, size
// 8 and "Out of memory." copy 7 bytes, add the terminator and return 7. A size of 0 or less writes
// nothing into buf.
int MessageText(char* buf, int size, int catalog, int number) {
  const MessageDef* def = FindMessage(catalog, number);
  const std::string text = def != nullptr ? def->text
                                          : "Message " + std::to_string(catalog) + "-" +
                                                std::to_string(number);
  if (size <= 0) return 0;
  const auto n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Logged as catalog 2, number 23 with Error severity, so the printed line carries the "ERROR:
// (2-23) " prefix followed by this text.
void LogReturnCode(int code) {
  LogEntry e;
  e.catalog = 2;
  e.number = 23;
  e.severity = Severity::Error;
  e.text = "The host service failed with code " + std::to_string(code) + ".";
  Rt().log().Add(std::move(e));
}

// Catalog 0 makes the entry free text: it prints without a prefix, and Log::Add never cuts it,
// whatever its length.
void LogText(std::string_view text) {
  LogEntry e;
  e.text = std::string(text);
  Rt().log().Add(std::move(e));
}

// Unwinds the step by throwing, so whoever runs the procedure must catch HostExit to get the code.
[[noreturn]] void ExitStep(int code) { throw host::HostExit{code}; }

// Matches the exact len bytes of the name, not a C string. Any other name yields null.
const void* LoadExtension(const char* name, int len) {
  if (std::string_view(name, static_cast<std::size_t>(len)) == "hxeavl") {
    return OrderedTreeExtension();
  }
  return nullptr;
}

// Returns -1 for an unknown name or a value that does not start with a number, leaving *value as
// it was in that case.
int MacroGetNumber(const char* name, int len, double* value) {
  auto v = Rt().macros().Get(std::string_view(name, static_cast<std::size_t>(len)));
  if (!v) return -1;
  const char* b = v->data();
  const char* e = b + v->size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  // from_chars does not skip blanks, hence the loop above. Trailing text is accepted: " 12abc"
  // yields 12 and returns 0.
  auto r = std::from_chars(b, e, *value);
  return r.ec == std::errc() ? 0 : -1;
}
int MacroSet(const char* name, int len, std::string_view value) {
  Rt().macros().Set(std::string_view(name, static_cast<std::size_t>(len)), value);
  return 0;
}
int MacroGet(const char* name, int len, std::string* value) {
  auto v = Rt().macros().Get(std::string_view(name, static_cast<std::size_t>(len)));
  if (!v) return -1;
  *value = *v;
  return 0;
}

// Returns 0 for any unknown name. THREADS is reported as 1 or 0.
int OptionInt(const char* name) {
  const std::string n = Upper(name);
  const Options& o = Rt().options();
  if (n == "THREADS") return o.threads ? 1 : 0;
  if (n == "CPUCOUNT") return o.cpuCount;
  if (n == "VALIDVARNAME") return o.validVarName;
  if (n == "LINESIZE") return o.lineSize;
  if (n == "MEMSIZE") return o.memSizeMb;
  if (n == "MEMLIMIT") return Rt().MemLimitMb();
  return 0;
}

int TitleGet(int line, std::string* text) {
  if (line < 1 || line > 10) return 1;
  *text = Rt().titles()[static_cast<std::size_t>(line - 1)];
  return 0;
}
int InterruptRequested() { return Rt().Interrupted() ? 1 : 0; }
int TitleSet(int line, std::string_view text) {
  if (line < 1 || line > 10) return 1;
  auto& t = Rt().titles();
  t[static_cast<std::size_t>(line - 1)] = std::string(text);
  // Setting a line clears the lines below it, as TITLE statements do.
  for (std::size_t i = static_cast<std::size_t>(line); i < t.size(); ++i) t[i].clear();
  return 0;
}

}  // namespace

// Keys are upper-cased, so setting "x" and then "X" overwrites the same variable.
void MacroTable::Set(std::string_view name, std::string_view value) {
  vars_[Upper(name)] = std::string(value);
}

std::optional<std::string> MacroTable::Get(std::string_view name) const {
  auto it = vars_.find(Upper(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// Fills only the core entries and leaves the rest as zero-initialised. The control block points at
// this object's own members, which is one reason copying is deleted.
HostRuntime::HostRuntime() {
  ops_.poolCreate = PoolCreate;
  ops_.poolDelete = PoolDelete;
  ops_.poolAlloc = PoolAlloc;
  ops_.poolFree = PoolFree;
  ops_.poolTotalBytes = PoolTotal;
  ops_.memoryLimit = MemLimit;
  ops_.logMessage = LogMessage;
  ops_.messageText = MessageText;
  ops_.logReturnCode = LogReturnCode;
  ops_.logText = LogText;
  ops_.exitStep = ExitStep;
  ops_.loadExtension = LoadExtension;
  ops_.macroGetNumber = MacroGetNumber;
  ops_.macroSet = MacroSet;
  ops_.macroGet = MacroGet;
  ops_.optionInt = OptionInt;
  ops_.titleGet = TitleGet;
  ops_.titleSet = TitleSet;
  ops_.interruptRequested = InterruptRequested;
  cb_.ops = &ops_;
  cb_.process = &pb_;
  cb_.hxHandle = this;
}

HostRuntime::~HostRuntime() {
  if (g_current == this) g_current = nullptr;
}

HostRuntime* HostRuntime::Current() { return g_current; }

// A positive option value wins. Otherwise the default is computed on the first call and cached; 0
// marks it as not yet computed, and the default is at least 1.
int HostRuntime::MemLimitMb() {
  if (options_.memLimitMb > 0) return options_.memLimitMb;
  if (defaultMemLimitMb_ == 0) defaultMemLimitMb_ = DefaultMemLimitMb();
  return defaultMemLimitMb_;
}
void HostRuntime::MakeCurrent() { g_current = this; }

// Makes this runtime current only for the call, so the message lands in this log, then restores
// the previous runtime, even if that was null.
void HostRuntime::Message(int catalog, int number, std::initializer_list<host::MsgArg> args) {
  HostRuntime* prev = g_current;
  g_current = this;
  LogMessage(catalog, number, args.begin(), args.size());
  g_current = prev;
}

}  // namespace kav::runtime
