// Atomic CSV output data sets and the host's OutputOps table over them.
#include "runtime/data/output_dataset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_set>

#include "runtime/data/atomic_file.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/var_names.h"

namespace kav::host {
// An output data set handed to the procedure.
struct OutData {
  // Destroying an OutData destroys its OutputDataset, whose destructor aborts the temporary file
  // unless it was committed.
  std::unique_ptr<runtime::OutputDataset> ds;
};
}  // namespace kav::host

namespace kav::runtime {

namespace {

// "Output data set WORK.X: cannot write '...': ..." from the file layer's sentence.
std::string Within(const std::string& where, const DataError& e) {
  std::string text = e.what();
  // Lower-cases the first letter so the file layer's sentence reads as a clause after "where: ".
  // For example, "Cannot write 'f': ..." becomes "Output data set WORK.X: cannot write 'f': ...".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return where + ": " + text;
}

}  // namespace

OutputDataset::OutputDataset(const MemberRef& target, std::vector<Variable> vars, ValidVarName names)
    : target_(target), vars_(std::move(vars)) {
  // Checked before any validation or file creation, so a read-only target never gets a temporary
  // file.
  Libraries::RequireWritable(target_);
  const std::string where = "Output data set " + target_.displayName;
  if (vars_.empty()) throw DataError(where + " has no variables.");
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    Variable& v = vars_[i];
    // Under V7 the full V7 rule applies; otherwise any non-empty name of at most kMaxNameLength
    // characters is accepted.
    const bool valid = names == ValidVarName::V7 ? IsValidV7Name(v.name)
                                                 : !v.name.empty() && v.name.size() <= kMaxNameLength;
    if (!valid) throw DataError(where + ": '" + v.name + "' is not a valid variable name.");
    // Duplicates are found on the upper-cased name, so "x" and "X" count as the same variable.
    if (!seen.insert(UpperName(v.name)).second) {
      throw DataError(where + ": the variable " + v.name + " appears twice.");
    }
    if (v.type != kNumeric && v.type != kCharacter) {
      throw DataError(where + ": the variable " + v.name + " has type " + std::to_string(v.type) +
                      " (1 numeric, 2 character).");
    }
    // Numeric variables always get length 8, and each variable's number is its 1-based position in
    // vars_.
    if (v.type == kNumeric) v.length = 8;
    v.number = static_cast<int>(i) + 1;
  }
  // The member's file is spelled as Libraries::Resolve found it: a new member in lower case, an
  // existing one under its own spelling (MemberFile).
  try {
    file_ = std::make_unique<AtomicFile>(target_.path);
  } catch (const DataError& e) {
    throw DataError(Within(where, e));
  }
  line_.clear();
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    if (i > 0) line_.push_back(',');
    // Header names go through the same quoting as values, so a name containing a comma or a quote
    // still reads back as one field.
    WriteField(vars_[i].name);
  }
  line_.push_back('\n');
  // The destructor does not run when a constructor throws, so Check itself aborts the temporary
  // file before rethrowing.
  Check();
}

OutputDataset::~OutputDataset() { Abort(); }

void OutputDataset::WriteField(std::string_view text) {
  // A field is quoted only when it is non-empty and starts with a space or contains a comma,
  // quote, CR or LF; inner quotes are doubled, so a"b is written as "a""b".
  const bool quote = !text.empty() && (text.front() == ' ' || text.find_first_of(",\"\r\n") != std::string_view::npos);
  if (!quote) {
    line_.append(text);
    return;
  }
  line_.push_back('"');
  for (char c : text) {
    line_.push_back(c);
    if (c == '"') line_.push_back('"');
  }
  line_.push_back('"');
}

void OutputDataset::Check() {
  try {
    file_->Write(line_);
  } catch (const DataError& e) {
    // Aborting sets done_, so any later AddRow or Commit throws "already closed" instead of
    // writing into a failed file.
    Abort();
    throw DataError(Within("Output data set " + target_.displayName, e));
  }
}

void OutputDataset::AddRow(const host::OutValue* values, int count) {
  if (done_) throw DataError("Output data set " + target_.displayName + " is already closed.");
  if (count != static_cast<int>(vars_.size())) {
    throw DataError("Output data set " + target_.displayName + ": a row has " + std::to_string(count) +
                    " values for " + std::to_string(vars_.size()) + " variables.");
  }
  line_.clear();
  char buf[64];
  for (int i = 0; i < count; ++i) {
    if (i > 0) line_.push_back(',');
    const Variable& v = vars_[static_cast<std::size_t>(i)];
    if (v.type == kNumeric) {
      const double x = values[i].num;
      // NaN and infinities are written as an empty field, which is a missing value; 64 bytes hold
      // the shortest round-trip form of any double.
      if (std::isfinite(x)) {
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        line_.append(buf, r.ptr);
      }
    } else {
      std::string_view t = values[i].text;
      // A positive length cuts the text first, then trailing blanks are dropped. For example, with
      // length 3, "ab  cd" becomes "ab " and then "ab"; a length of 0 means no cut.
      if (v.length > 0 && static_cast<int>(t.size()) > v.length) t = t.substr(0, static_cast<std::size_t>(v.length));
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      WriteField(t);
    }
  }
  line_.push_back('\n');
  Check();
  // rows_ counts only rows whose line was written successfully.
  ++rows_;
}

void OutputDataset::Commit() {
  if (done_) throw DataError("Output data set " + target_.displayName + " is already closed.");
  try {
    file_->Commit();
  } catch (const DataError& e) {
    Abort();
    throw DataError(Within("Output data set " + target_.displayName, e));
  }
  // done_ is set only after the rename succeeds, so a failed commit goes through Abort and removes
  // the temporary file.
  done_ = true;
  if (Libraries* libs = ActiveDataServices().libraries) {
    libs->NoteWritten(target_);
    libs->RememberAttributes(target_, vars_);  // labels and formats, which a CSV file cannot hold
  }
}

void OutputDataset::Abort() {
  if (done_) return;
  done_ = true;
  if (file_ != nullptr) file_->Abort();
}

// ---------------------------------------------------------------------------------------------
// The host table.

namespace {

// State shared by every handle of the table: the last failure message, the handles not yet
// committed or aborted, and the number of failures since TakeOutputFailures last reset it.
std::string g_lastError;
std::set<host::OutData*> g_open;
int g_failures = 0;

// Every table call reports failure as 1 and success as 0; the message is kept for OutError.
int Fail(const std::string& message) {
  g_lastError = message;
  ++g_failures;
  return 1;
}

int OutCreate(host::OutData** out, const char* name, int nameLen, const host::OutVar* vars, int nvars) {
  if (out == nullptr) return Fail("Output data set: no place for the handle.");
  *out = nullptr;
  try {
    Libraries* libs = ActiveDataServices().libraries;
    const std::string n(name, static_cast<std::size_t>(std::max(nameLen, 0)));
    if (libs == nullptr) return Fail("Output data set " + n + ": no libraries are available.");
    const MemberRef ref = libs->ResolveNameOrPath(n);
    std::vector<Variable> vs;
    for (int i = 0; i < nvars; ++i) {
      Variable v;
      v.name = std::string(vars[i].name);
      v.type = vars[i].type;
      v.length = vars[i].length;
      v.label = std::string(vars[i].label);
      v.format.name = std::string(vars[i].format);
      v.format.width = vars[i].fmtWidth;
      v.format.decimals = vars[i].fmtDecimals;
      vs.push_back(std::move(v));
    }
    auto od = std::make_unique<host::OutData>();
    // Uses the default ValidVarName::Any. If the constructor throws, od frees the OutData, and
    // nothing is registered.
    od->ds = std::make_unique<OutputDataset>(ref, std::move(vs));
    *out = od.release();
    // Registered so that AbortOpenOutputs can find handles the procedure left open.
    g_open.insert(*out);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

int OutPut(host::OutData* od, const host::OutValue* values, int n) {
  if (od == nullptr) return Fail("Output data set: no handle.");
  try {
    od->ds->AddRow(values, n);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

int OutCommit(host::OutData* od) {
  if (od == nullptr) return Fail("Output data set: no handle.");
  // Ownership is taken and the handle unregistered before Commit, so the handle is freed even when
  // the commit fails and must not be used afterwards.
  std::unique_ptr<host::OutData> owner(od);
  g_open.erase(od);
  try {
    od->ds->Commit();
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

int OutAbort(host::OutData* od) {
  // A null handle is not counted as a failure.
  if (od == nullptr) return 0;
  std::unique_ptr<host::OutData> owner(od);
  g_open.erase(od);
  od->ds->Abort();
  return 0;
}

// Returns the full message length and copies as much as fits, NUL-terminated. For example, a
// 10-character message with size 4 copies 3 characters and returns 10.
int OutError(char* buf, int size) {
  const int n = static_cast<int>(g_lastError.size());
  if (buf != nullptr && size > 0) {
    const int k = std::min(n, size - 1);
    std::memcpy(buf, g_lastError.data(), static_cast<std::size_t>(k));
    buf[k] = '\0';
  }
  return n;
}

const host::OutputOps kOutputOps{OutCreate, OutPut, OutCommit, OutAbort, OutError};

}  // namespace

const host::OutputOps* DataOutputOps() { return &kOutputOps; }

int TakeOutputFailures(std::string* lastError) {
  const int n = g_failures;
  g_failures = 0;
  // The counter is reset on every call; *lastError is written only when there were failures.
  if (n > 0 && lastError != nullptr) *lastError = g_lastError;
  return n;
}

int AbortOpenOutputs() {
  int n = 0;
  while (!g_open.empty()) {
    // OutAbort erases the handle from g_open, so each pass shrinks the set and the loop ends.
    OutAbort(*g_open.begin());
    ++n;
  }
  return n;
}

}  // namespace kav::runtime
