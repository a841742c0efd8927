// In-memory host operation table for the levelization tests (see mem_host.h).
#include "mem_host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kav::lev::test {

// Owns every block handed out from one pool; the memory is released only when the pool itself is
// erased from the host's list.
struct MemPool {
  std::vector<std::unique_ptr<char[]>> blocks;
};

namespace {

// The static table functions reach the live MemHost through this pointer. The constructor sets it
// and the destructor clears it, so only one MemHost should exist at a time.
MemHost* g_host = nullptr;

// ASCII case-insensitive comparison of a std::string with a counted, unterminated name; the
// lengths must match exactly.
bool SameName(const std::string& a, const char* b, int len) {
  if (a.size() != static_cast<std::size_t>(len)) return false;
  for (int k = 0; k < len; ++k)
    if (std::tolower(static_cast<unsigned char>(a[static_cast<std::size_t>(k)])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

// Copies at most size bytes, writes no terminator, and returns the number of bytes copied.
int CopyOut(const std::string& s, char* buf, int size) {
  const int n = std::min(static_cast<int>(s.size()), size);
  if (n > 0) std::memcpy(buf, s.data(), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// Static functions that MemHost's constructor installs into the host operation table; each one
// reaches the host's state through H().
struct MemHostAccess {
  static MemHost& H() { return *g_host; }

  // The size hint and flags are ignored; the pool handle is the address of the new MemPool.
  static int PoolCreate(host::Pool** pool, std::int64_t, std::uint32_t) {
    H().pools_.push_back(std::make_unique<MemPool>());
    *pool = reinterpret_cast<host::Pool*>(H().pools_.back().get());
    return 0;
  }
  // Unknown handles return 1; erasing destroys the MemPool and every block allocated from it.
  static int PoolDelete(host::Pool* pool) {
    auto& ps = H().pools_;
    const auto it = std::find_if(ps.begin(), ps.end(), [&](const auto& p) { return reinterpret_cast<host::Pool*>(p.get()) == pool; });
    if (it == ps.end()) return 1;
    ps.erase(it);
    return 0;
  }
  // Blocks are zero-filled, and a request for zero bytes still gets a one-byte block of its own.
  static void* PoolAlloc(host::Pool* pool, std::size_t bytes, std::uint32_t) {
    auto* p = reinterpret_cast<MemPool*>(pool);
    p->blocks.push_back(std::unique_ptr<char[]>(new char[bytes == 0 ? 1 : bytes]()));
    return p->blocks.back().get();
  }
  // Freeing is a no-op: memory stays until its pool is deleted.
  static void PoolFree(host::Pool*, void*) {}
  // No usage is tracked, and the reported limit is 2^32 bytes.
  static std::int64_t PoolTotal() { return 0; }
  static std::int64_t MemLimit() { return std::int64_t{1} << 32; }

  // Every argument is kept as a string; std::to_string prints a real with six decimals, so 0.5 is
  // recorded as "0.500000".
  static void LogMessage(int catalog, int number, const host::MsgArg* args, std::size_t nargs) {
    LoggedMessage m{catalog, number, {}};
    for (std::size_t k = 0; k < nargs; ++k) {
      const auto& a = args[k];
      if (a.kind == host::MsgArg::Int) m.args.push_back(std::to_string(a.i));
      else if (a.kind == host::MsgArg::Real) m.args.push_back(std::to_string(a.d));
      else m.args.emplace_back(a.s);
    }
    H().messages.push_back(std::move(m));
  }
  // No message text is available: nothing is written and the length is zero.
  static int MessageText(char*, int, int, int) { return 0; }
  static void LogReturnCode(int) {}
  static void LogText(std::string_view t) { H().texts.emplace_back(t); }
  // Throwing HostExit lets a test catch the exit instead of ending the process.
  [[noreturn]] static void ExitStep(int code) { throw host::HostExit{code}; }

  // Variable numbers are one-based; returns null when var is out of range.
  static const MemColumn* Col(host::DataSet* ds, int var) {
    MemData* d = MemData::From(ds);
    if (var < 1 || static_cast<std::size_t>(var) > d->cols.size()) return nullptr;
    return &d->cols[static_cast<std::size_t>(var - 1)];
  }
  static int VarCount(host::DataSet* ds) { return static_cast<int>(MemData::From(ds)->cols.size()); }
  // Returns 1 for an unknown variable. The name, format and label pointers point into the column's
  // strings, and format and label stay zeroed from VarDesc{} when they are empty.
  static int VarInfo(host::DataSet* ds, int var, host::VarDesc* out) {
    const MemColumn* c = Col(ds, var);
    if (c == nullptr) return 1;
    *out = host::VarDesc{};
    out->name = c->name.data();
    out->nameLen = static_cast<std::int16_t>(c->name.size());
    out->type = static_cast<std::int16_t>(c->type);
    out->length = c->length;
    out->number = var;
    out->hasFormat = c->format.empty() ? 0 : 1;
    out->fmtWidth = static_cast<std::int16_t>(c->fmtWidth);
    if (!c->format.empty()) {
      out->format = c->format.data();
      out->formatLen = static_cast<std::int16_t>(c->format.size());
    }
    if (!c->label.empty()) {
      out->label = c->label.data();
      out->labelLen = static_cast<std::int16_t>(c->label.size());
    }
    return 0;
  }
  // Reports the first case-insensitive match; when nothing matches, var is set to 0 and 1 is
  // returned.
  static int VarFind(host::DataSet* ds, const char* name, int len, int* var) {
    MemData* d = MemData::From(ds);
    for (std::size_t k = 0; k < d->cols.size(); ++k)
      if (SameName(d->cols[k].name, name, len)) {
        *var = static_cast<int>(k) + 1;
        return 0;
      }
    *var = 0;
    return 1;
  }
  // Cursor -1 means before the first row, so Next must succeed before any value is read.
  static int Rewind(host::DataSet* ds) {
    MemData::From(ds)->cursor = -1;
    return 0;
  }
  // With 3 rows the cursor moves from -1 to 0, 1 and 2, each call returning 1; the next call parks
  // it at 3 and returns 0, and so does every call after that.
  static int Next(host::DataSet* ds) {
    MemData* d = MemData::From(ds);
    if (d->cursor + 1 >= static_cast<std::int64_t>(d->Rows())) {
      d->cursor = static_cast<std::int64_t>(d->Rows());
      return 0;
    }
    ++d->cursor;
    return 1;
  }
  // Neither var nor cursor is checked, so the caller must be on a row and pass a valid numeric
  // variable.
  static double NumValue(host::DataSet* ds, int var) {
    const MemColumn* c = Col(ds, var);
    return c->num[static_cast<std::size_t>(MemData::From(ds)->cursor)];
  }
  // The returned text points into column storage and is not terminated; len gives its size.
  static int TextValue(host::DataSet* ds, int var, const char** text, int* len) {
    const MemColumn* c = Col(ds, var);
    const std::string& s = c->text[static_cast<std::size_t>(MemData::From(ds)->cursor)];
    *text = s.data();
    *len = static_cast<int>(s.size());
    return 0;
  }
  // Type 2 columns are copied as text. A numeric column with no format is printed BEST-style at
  // width 12; otherwise the host's value-format lookup is used.
  static int Formatted(host::DataSet* ds, int var, char* buf, int size) {
    const MemColumn* c = Col(ds, var);
    const auto row = static_cast<std::size_t>(MemData::From(ds)->cursor);
    if (c->type == 2) return CopyOut(c->text[row], buf, size);
    const double v = c->num[row];
    if (c->format.empty()) {
      char tmp[32];
      const int n = BestInto(v, 12, tmp);
      return CopyOut(std::string(tmp, static_cast<std::size_t>(n)), buf, size);
    }
    return CopyOut(H().FormatNumber(c->format, c->fmtWidth, v), buf, size);
  }
  static std::string DataSetName(host::DataSet*) { return "WORK.MEM"; }
  // One-based observation number; it is 0 after Rewind and before the first Next.
  static std::int64_t ObsNumber(host::DataSet* ds) { return MemData::From(ds)->cursor + 1; }
  // The fourth argument (decimals) is ignored.
  static int FormatNumber(const char* fmt, int fmtLen, int width, int, double v, char* buf, int size) {
    return CopyOut(H().FormatNumber(std::string(fmt, static_cast<std::size_t>(fmtLen)), width, v), buf, size);
  }
  // A positive width truncates the text to that many bytes.
  static int FormatText(const char*, int, int width, const char* text, int len, char* buf, int size) {
    const int n = width > 0 ? std::min(width, len) : len;
    return CopyOut(std::string(text, static_cast<std::size_t>(n)), buf, size);
  }
  // An undefined macro returns -1; the value is parsed with strtod, so text with no leading number
  // gives 0.
  static int MacroGetNumber(const char* name, int len, double* value) {
    const auto it = H().macros.find(std::string(name, static_cast<std::size_t>(len)));
    if (it == H().macros.end()) return -1;
    *value = std::strtod(it->second.c_str(), nullptr);
    return 0;
  }
  static int MacroSet(const char* name, int len, std::string_view value) {
    H().macros[std::string(name, static_cast<std::size_t>(len))] = std::string(value);
    return 0;
  }
  static int MacroGet(const char* name, int len, std::string* value) {
    const auto it = H().macros.find(std::string(name, static_cast<std::size_t>(len)));
    if (it == H().macros.end()) return -1;
    *value = it->second;
    return 0;
  }
  // An absent option reads as -1, the same as an option actually set to -1.
  static int OptionInt(const char* name) {
    const auto it = H().options.find(name);
    return it == H().options.end() ? -1 : it->second;
  }

  // BEST-style: the value in at most `width` characters, right-aligned.
  static int BestInto(double v, int width, char* out) {
    char tmp[64];
    int n = 0;
    // A missing value prints as a single dot.
    if (std::isnan(v)) {
      tmp[0] = '.';
      n = 1;
    } else if (v == std::floor(v) && std::fabs(v) < 1e11) {
      n = static_cast<int>(std::to_chars(tmp, tmp + sizeof tmp, static_cast<long long>(v)).ptr - tmp);
    } else {
      // Otherwise precision is tried from width downward until the %g text fits. If even precision
      // 1 does not fit, that last text is kept and pad becomes zero.
      for (int prec = width; prec >= 1; --prec) {
        n = std::snprintf(tmp, sizeof tmp, "%.*g", prec, v);
        if (n <= width) break;
      }
    }
    // The result is right-aligned, so out must hold max(width, n) bytes.
    const int pad = std::max(width - n, 0);
    std::memset(out, ' ', static_cast<std::size_t>(pad));
    std::memcpy(out + pad, tmp, static_cast<std::size_t>(n));
    return pad + n;
  }
};

// Numeric columns are type 1; the format and width are kept for VarInfo and for Formatted.
MemData& MemData::Num(const std::string& name, std::vector<double> values, const std::string& format, int fmtWidth) {
  MemColumn c;
  c.name = name;
  c.type = 1;
  c.num = std::move(values);
  c.format = format;
  c.fmtWidth = fmtWidth;
  cols.push_back(std::move(c));
  return *this;
}

// Text columns are type 2, with length set to the longest value and at least 1.
MemData& MemData::Text(const std::string& name, std::vector<std::string> values) {
  MemColumn c;
  c.name = name;
  c.type = 2;
  std::size_t len = 1;
  for (const auto& s : values) len = std::max(len, s.size());
  c.length = static_cast<int>(len);
  c.text = std::move(values);
  cols.push_back(std::move(c));
  return *this;
}

// Applies to the most recently added column, so at least one column must exist.
MemData& MemData::Label(const std::string& label) {
  cols.back().label = label;
  return *this;
}

// The row count comes from the first column alone.
std::size_t MemData::Rows() const {
  if (cols.empty()) return 0;
  return cols[0].type == 2 ? cols[0].text.size() : cols[0].num.size();
}

// Lookup is case-insensitive, like VarFind; returns null when the name is absent.
const MemColumn* MemData::Find(const std::string& name) const {
  for (const auto& c : cols)
    if (SameName(c.name, name.data(), static_cast<int>(name.size()))) return &c;
  return nullptr;
}

bool ReadCsv(const std::string& path, MemData* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) {
    *error = path + ": no header row";
    return false;
  }
  // Commas inside double quotes do not split, quote characters and carriage returns are dropped,
  // and a line ending in a comma yields a trailing empty field.
  const auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::string cur;
    bool quoted = false;
    for (char c : l) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) {
        f.push_back(cur);
        cur.clear();
      } else if (c != '\r') cur += c;
    }
    f.push_back(cur);
    return f;
  };
  // The name is taken by value, so the replacement edits a copy.
  for (auto name : split(line)) {
    std::replace(name.begin(), name.end(), '.', '_');
    out->Num(name, {});
  }
  std::size_t lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line == "\r") continue;
    const auto f = split(line);
    if (f.size() != out->cols.size()) {
      *error = path + ":" + std::to_string(lineNo) + ": expected " + std::to_string(out->cols.size()) + " fields, found " +
               std::to_string(f.size());
      return false;
    }
    for (std::size_t k = 0; k < f.size(); ++k) {
      double v = Miss();
      if (!f[k].empty() && f[k] != "NA" && f[k] != ".") {
        const auto r = std::from_chars(f[k].data(), f[k].data() + f[k].size(), v);
        if (r.ec != std::errc()) {
          *error = path + ":" + std::to_string(lineNo) + ": field " + std::to_string(k + 1) + " is not a number";
          return false;
        }
      }
      out->cols[k].num.push_back(v);
    }
  }
  return true;
}

// Fills the operation table, sets g_host and installs the table, so every host call made while
// this object lives is served from memory.
MemHost::MemHost() {
  using A = MemHostAccess;
  ops_.poolCreate = A::PoolCreate;
  ops_.poolDelete = A::PoolDelete;
  ops_.poolAlloc = A::PoolAlloc;
  ops_.poolFree = A::PoolFree;
  ops_.poolTotalBytes = A::PoolTotal;
  ops_.memoryLimit = A::MemLimit;
  ops_.logMessage = A::LogMessage;
  ops_.messageText = A::MessageText;
  ops_.logReturnCode = A::LogReturnCode;
  ops_.logText = A::LogText;
  ops_.exitStep = A::ExitStep;
  ops_.varCount = A::VarCount;
  ops_.varInfo = A::VarInfo;
  ops_.varFind = A::VarFind;
  ops_.rewindGroup = A::Rewind;
  ops_.nextObs = A::Next;
  ops_.numValue = A::NumValue;
  ops_.textValue = A::TextValue;
  ops_.formattedValue = A::Formatted;
  ops_.dataSetName = A::DataSetName;
  ops_.obsNumber = A::ObsNumber;
  ops_.formatNumber = A::FormatNumber;
  ops_.formatText = A::FormatText;
  ops_.macroGetNumber = A::MacroGetNumber;
  ops_.macroSet = A::MacroSet;
  ops_.macroGet = A::MacroGet;
  ops_.optionInt = A::OptionInt;
  g_host = this;
  host::Install(&ops_);
}

// Uninstalls the table before clearing g_host, so no installed function is left reaching a null
// host.
MemHost::~MemHost() {
  host::Install(nullptr);
  g_host = nullptr;
}

// Goes through the same PoolCreate path, so the pool is kept in pools_ and PoolDelete can find it.
host::Pool* MemHost::NewPool() {
  host::Pool* p = nullptr;
  MemHostAccess::PoolCreate(&p, 0, 0);
  return p;
}

// Replaces any existing value format of the same name.
void MemHost::AddValueFormat(const std::string& name, std::map<double, std::string> labels) {
  valueFormats[name] = std::move(labels);
}

bool MemHost::Logged(int catalog, int number) const {
  return std::any_of(messages.begin(), messages.end(), [&](const LoggedMessage& m) { return m.catalog == catalog && m.number == number; });
}

std::string MemHost::Best(double v, int width) {
  char tmp[64];
  const int n = MemHostAccess::BestInto(v, width, tmp);
  return std::string(tmp, static_cast<std::size_t>(n));
}

// A label is found only by exact match of the double value and is cut to width when width is
// positive. Unknown formats and unmatched values fall back to BEST-style output, at width 12 when
// width is not positive.
std::string MemHost::FormatNumber(const std::string& fmt, int width, double v) const {
  const auto it = valueFormats.find(fmt);
  if (it != valueFormats.end()) {
    const auto lab = it->second.find(v);
    if (lab != it->second.end()) return width > 0 ? lab->second.substr(0, static_cast<std::size_t>(width)) : lab->second;
  }
  return Best(v, width > 0 ? width : 12);
}

}  // namespace kav::lev::test
