// The host interface: every operation the procedure needs from its host, reached through one
// table (HostOps) that the host installs when it enters the module (mcn_main). The procedure
// includes only this header to talk to the host; the runtime (src/runtime) provides the real
// table, tests may install their own.
//
// Conventions: routines return an int status, 0 = success, unless a result is named. Texts are
// passed as (pointer, length) and need not be NUL-terminated. Variable numbers are 1-based.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/messages.h"
#include "host/pool_attributes.h"

namespace kav::host {

// ---------------------------------------------------------------------------------------------
// Opaque host objects.
struct Pool;          // a memory pool
struct DataSet;       // an open input data set, positioned in its current BY group
struct UtilFile;      // a utility (record) file
struct OutData;       // an output data set being written
struct Report;        // the report service of the step

// The host's variable description. `SourceLabel` records of the procedure use the same layout
// (only name and nameLen are read from them).
struct VarDesc {
  const char* name = nullptr;   // variable name (not NUL-terminated)
  std::int16_t nameLen = 0;
  std::int16_t type = 0;        // 1 numeric, 2 character
  std::int32_t length = 0;      // bytes: 8 for numeric, the text width for character
  std::int32_t number = 0;      // 1-based position in the data set
  std::int16_t hasFormat = 0;   // 1 when a format is attached to the variable
  std::int16_t fmtWidth = 0;    // width of the attached format (0 = its default)
  std::int16_t fmtDecimals = 0;
  const char* format = nullptr; // attached format name without width, e.g. "BEST", "$", "MYFMT"
  std::int16_t formatLen = 0;
  const char* label = nullptr;  // variable label, or null
  std::int16_t labelLen = 0;
};

// ---------------------------------------------------------------------------------------------
// Log messages. A message is (catalog, number, arguments); the host's catalog holds the text
// with numbered placeholders and the message's severity.
struct MsgArg {
  enum Kind : std::uint8_t { Int, Real, Text } kind;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
  MsgArg(int v) : kind(Int), i(v) {}
  MsgArg(unsigned v) : kind(Int), i(v) {}
  MsgArg(long v) : kind(Int), i(v) {}
  MsgArg(unsigned long v) : kind(Int), i(static_cast<std::int64_t>(v)) {}
  MsgArg(long long v) : kind(Int), i(v) {}
  MsgArg(double v) : kind(Real), d(v) {}
  MsgArg(std::string_view v) : kind(Text), s(v) {}
  MsgArg(const char* v) : kind(Text), s(v) {}
  MsgArg(const std::string& v) : kind(Text), s(v) {}
};

// Thrown by the host exit routine: ends the step (not the process). The procedure never
// catches it; the host's step driver does.
struct HostExit {
  int code;
};

// ---------------------------------------------------------------------------------------------
// Statement records handed to the procedure by the host parser: a singly linked list whose
// first element is an anchor (name "", never a statement of the step).
struct EffectName {
  char name[128];  // blank padded
  std::int32_t nameLen;
};

struct Statement {
  Statement* next = nullptr;
  const char* name = nullptr;  // statement name as the user wrote it ("MODEL", "ROC", "model")
  std::int32_t nameLen = 0;
  std::uint32_t optionBits = 0;  // ROC: 0x40 names a variable, 0x20 names effects
  std::int32_t line = 0;         // script line of the statement, for messages

  // ROC statements
  std::int32_t varNumber = 0;      // PRED= variable
  const char* label = nullptr;     // user label, or null
  std::int32_t labelLen = 0;
  std::int32_t effectCount = 0;    // effects named
  EffectName* effects = nullptr;
  const char* storeName = nullptr; // SOURCE= store ("lib.name")
  std::int32_t storeNameLen = 0;
  std::int16_t storeInfo = 0;      // "/ STOREINFO"
  std::int16_t negate = 0;         // PRED= "/ NEGATE": the variable enters as -value

  // MODEL statement
  std::int32_t timeVar = 0;        // variable number of the survival time
  std::int32_t hasCensor = 0;
  std::int32_t censorVar = 0;
  std::int32_t censorCount = 0;
  const double* censorValues = nullptr;
  // EVENTCODE=: the status values of the event of interest; every other value that is not a
  // censoring value is a competing event. None: every non-censoring value is the event.
  std::int32_t eventCodeCount = 0;
  const double* eventCodes = nullptr;
  // MODEL (start, stop)*status(...): the start variable (0: none; timeVar is then the stop).
  // STRATA var ...: the variables whose (formatted) values make a row's stratum. With either,
  // Harrell's concordance compares the rows at risk in one stratum only.
  std::int32_t entryVar = 0;
  std::int32_t strataCount = 0;
  const std::int32_t* strataVars = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Ordered trees of the "hxeavl" extension. A node is caller memory whose key sits at
// `keyOffset` bytes; key kind 1 is a double compared numerically, kind 2 a NUL-padded byte
// string of `keyLen` bytes. Insert returns the node already holding an equal key, if any, and
// then stores nothing.
struct Tree;
inline constexpr std::int32_t kTreeNumericKey = 1;
inline constexpr std::int32_t kTreeTextKey = 2;
struct TreeExtension {
  Tree* (*create)(std::int32_t keyKind, std::int32_t keyOffset, std::int32_t keyLen,
                  std::int32_t flags);
  void* (*insert)(Tree* t, void* node);
  void* (*find)(Tree* t, const void* key);
  void* (*first)(Tree* t);
  void* (*next)(Tree* t, const void* node);
  void* (*last)(Tree* t);
  void* (*prev)(Tree* t, const void* node);
  std::int64_t (*count)(Tree* t);
  void (*destroy)(Tree* t);
};

// ---------------------------------------------------------------------------------------------
// Sort keys of the host sort (utility file to utility file). type 1 = double; order 1
// ascending, 2 descending.
struct SortKey {
  std::int32_t offset;
  std::int32_t length;
  std::int32_t type;
  std::int32_t order;
};

// ---------------------------------------------------------------------------------------------
// The operation table.
struct HostOps {
  // Memory pools. Allocation attributes kAllocZeroed and kAllocZeroedRecord (pool_attributes.h)
  // return zero-filled memory. alloc returns null on failure (never throws).
  int (*poolCreate)(Pool** pool, std::int64_t blockSize, std::uint32_t attributes);
  int (*poolDelete)(Pool* pool);
  void* (*poolAlloc)(Pool* pool, std::size_t bytes, std::uint32_t attributes);
  void (*poolFree)(Pool* pool, void* p);
  std::int64_t (*poolTotalBytes)();  // memory held by all pools
  std::int64_t (*memoryLimit)();     // the host's memory figure (bytes)

  // Log. logMessage writes a catalog message; messageText copies a message's text (arguments
  // not substituted) into buf and returns its length; logText writes free text.
  void (*logMessage)(int catalog, int number, const MsgArg* args, std::size_t nargs);
  int (*messageText)(char* buf, int size, int catalog, int number);
  void (*logReturnCode)(int code);
  void (*logText)(std::string_view text);
  void (*exitStep)(int code);  // throws HostExit, never returns

  // Input data set, in its current BY group.
  int (*varCount)(DataSet* ds);
  int (*varInfo)(DataSet* ds, int varNumber, VarDesc* out);
  int (*varFind)(DataSet* ds, const char* name, int len, int* varNumber);
  int (*rewindGroup)(DataSet* ds);          // back to the first observation of the BY group
  int (*nextObs)(DataSet* ds);              // 1: an observation is current; 0: end of group
  double (*numValue)(DataSet* ds, int varNumber);  // raw numeric value (missing = NaN)
  int (*textValue)(DataSet* ds, int varNumber, const char** text, int* len);  // raw text
  int (*formattedValue)(DataSet* ds, int varNumber, char* buf, int size);     // returns length
  std::string (*dataSetName)(DataSet* ds);  // "LIB.NAME" as the user knows it
  std::int64_t (*obsNumber)(DataSet* ds);   // 1-based number of the current observation
  // BY groups of the input: the BY line of the current group ("" without BY variables), the
  // BY variables as signed 1-based variable numbers (negative for DESCENDING; returns their
  // count, writing at most `max`), and the raw value of BY variable k (0-based) of the
  // current group.
  std::string (*byLine)(DataSet* ds);
  int (*byVars)(DataSet* ds, int* numbers, int max);
  double (*byNumValue)(DataSet* ds, int k);
  int (*byTextValue)(DataSet* ds, int k, const char** text, int* len);

  // Formats: format a value with a named format (width/decimals 0 = the format's default).
  int (*formatNumber)(const char* fmt, int fmtLen, int width, int decimals, double v, char* buf,
                      int size);
  int (*formatText)(const char* fmt, int fmtLen, int width, const char* text, int textLen,
                    char* buf, int size);

  // Utility files of fixed-length records; they stream to disk beyond a memory budget.
  int (*utilOpen)(UtilFile** f, std::int64_t recordBytes);
  int (*utilRewind)(UtilFile* f);
  int (*utilWrite)(UtilFile* f, const void* rec, std::int64_t bytes);
  int (*utilRead)(UtilFile* f, void* rec, std::int64_t bytes);  // non-zero at end or failure
  std::int64_t (*utilCount)(UtilFile* f);
  int (*utilClose)(UtilFile* f);  // closes and deletes
  int (*utilSort)(UtilFile* in, UtilFile** out, const SortKey* keys, int nkeys);

  // Extensions loaded by name ("hxeavl" gives a TreeExtension).
  const void* (*loadExtension)(const char* name, int len);

  // Macro variables and options.
  int (*macroGetNumber)(const char* name, int len, double* value);  // negative when absent
  int (*macroSet)(const char* name, int len, std::string_view value);
  int (*macroGet)(const char* name, int len, std::string* value);   // negative when absent
  // "THREADS" 0/1, "CPUCOUNT", "VALIDVARNAME" (0 V7, 1 ANY), "MEMSIZE" (megabytes; 0 unknown),
  // "MEMLIMIT" (megabytes a step may hold in memory; 0 unknown: no limit)
  int (*optionInt)(const char* name);

  // Titles (1-based lines).
  int (*titleGet)(int line, std::string* text);
  int (*titleSet)(int line, std::string_view text);

  // Service groups with their own tables, each declared in its own header of this folder:
  // the report-object service (report.h), output data sets (output.h), graphs (graph.h),
  // item stores (store.h).
  const struct ReportOps* report;
  const struct OutputOps* output;
  const struct GraphOps* graph;
  const struct StoreOps* store;

  // Non-zero when the host asks the running step to stop (its user interrupted the run); null
  // when the host never does. Long loops poll it between units of work.
  int (*interruptRequested)();
};

// The host's global control block, handed to mcn_main. The module reaches the step's statement
// list and the general-purpose pool through its process block (absent when `detached` is
// non-zero) and installs `ops` as the operation table.
struct ProcessBlock {
  Statement* statements = nullptr;  // anchor element of the step's statement list
  Pool* generalPool = nullptr;
  void* memContext = nullptr;
};
struct ControlBlock {
  const HostOps* ops = nullptr;
  std::int64_t detached = 0;
  ProcessBlock* process = nullptr;
  const void* hxHandle = nullptr;  // the threaded-kernel handle (extension loading)
};

// Installs the table (called by mcn_main); a null table uninstalls.
void Install(const HostOps* ops);
// The installed table; calling a host operation without one is an internal error that aborts.
const HostOps& Ops();
bool Installed();

// ---------------------------------------------------------------------------------------------
// Convenience forms used throughout the procedure.

template <typename... A>
void xpmlog(int catalog, int number, A&&... args) {
  const MsgArg list[] = {MsgArg(args)..., MsgArg(0)};
  Ops().logMessage(catalog, number, list, sizeof...(A));
}
inline int xpmstr(char* buf, int size, int catalog, int number) {
  return Ops().messageText(buf, size, catalog, number);
}
inline void xprrlog(int, int code) { Ops().logReturnCode(code); }
[[noreturn]] inline void xexit(int code, int = 0) {
  Ops().exitStep(code);
  std::abort();  // exitStep throws; a host whose exitStep returns ends here
}

// True when the host asks the step to stop (see HostOps::interruptRequested).
inline bool xinterrupted() {
  return Installed() && Ops().interruptRequested != nullptr && Ops().interruptRequested() != 0;
}

// Formats into buf like snprintf; returns the length, negative when the text did not fit.
int xpsstr(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline int xvname(DataSet* ds, int varNumber, VarDesc* out) {
  return Ops().varInfo(ds, varNumber, out);
}
inline int xvfind(DataSet* ds, const char* name, int len, int* varNumber) {
  return Ops().varFind(ds, name, len, varNumber);
}

}  // namespace kav::host
