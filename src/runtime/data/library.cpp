// Libraries and data set names: librefs to directories, WORK, KAVHELP, member files.
#include "runtime/data/library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "runtime/data/atomic_file.h"
#include "runtime/data/csv_reader.h"
#include "runtime/data/data_error.h"
#include "runtime/data/leftovers.h"

namespace fs = std::filesystem;

namespace kav::runtime {

// Picks the base for temporary directories: TMPDIR when it is set and not empty, else the standard
// library's temporary directory, else "/tmp" when that lookup fails and gives an empty path.
// CreateWork sweeps this same base, so leftovers are looked for where new WORK directories are
// made.
std::string TemporaryBase() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  return base.empty() ? std::string("/tmp") : base.string();
}

// Builds the mkdtemp template "<base>/<prefix><pid>-XXXXXX" (with prefix "kav-work-" and pid 4242:
// "/tmp/kav-work-4242-" plus six characters), which mkdtemp fills in place in templ's buffer. When
// the open fails, no flock is taken, and a later run can then never prove the directory dead.
TempDirectory::TempDirectory(std::string_view prefix) {
  const std::string base = TemporaryBase();
  std::string templ = (fs::path(base) / (std::string(prefix) + OwnerMark() + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw DataError("Cannot create a temporary directory under '" + base + "'.");
  }
  path_ = templ;
  RegisterTemporary(path_, true);
  lockFd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lockFd_ >= 0) HoldOwnerLock(lockFd_);
}

// The directory is removed while its flock is still held and the descriptor is closed only
// afterwards, so no other run can take it for a dead leftover and lock it during the removal.
TempDirectory::~TempDirectory() {
  UnregisterTemporary(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// The libref is uppercased and must be at most 8 characters and a valid name. WORK is reserved,
// and a read-only assignment can never be replaced. A writable one is overwritten, and the
// directory must exist now.
void Libraries::Assign(std::string_view libref, const std::string& directory, bool readOnly) {
  const std::string ref = UpperName(libref);
  if (ref.size() > 8 || !IsValidV7Name(ref)) {
    throw DataError("The libref '" + std::string(libref) +
                    "' is not valid: up to 8 letters, digits or underscores, not starting with a digit.");
  }
  if (ref == "WORK") throw DataError("The WORK library cannot be reassigned.");
  auto it = libs_.find(ref);
  if (it != libs_.end() && it->second.readOnly) {
    throw DataError("The library " + ref + " is read-only and cannot be reassigned.");
  }
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    throw DataError("LIBNAME " + ref + ": the directory '" + directory + "' does not exist.");
  }
  libs_[ref] = Library{ref, directory, readOnly};
}

// Dead runs' WORK directories are swept before this run's own is made. work_ owns the new
// directory, so it is deleted when work_ is reset or replaced.
void Libraries::CreateWork() {
  RemoveDeadWorkDirectories(TemporaryBase(), kWorkPrefix);
  work_ = std::make_unique<TempDirectory>();
  libs_["WORK"] = Library{"WORK", work_->Path(), false};
}

// Resetting work_ deletes any temporary WORK directory made earlier, with its contents. A
// directory given here is only pointed to and is never removed.
void Libraries::SetWork(const std::string& directory) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    throw DataError("The WORK directory '" + directory + "' does not exist.");
  }
  work_.reset();
  libs_["WORK"] = Library{"WORK", directory, false};
}

// Clearing a libref that is not assigned does nothing.
void Libraries::Clear(std::string_view libref) {
  const std::string ref = UpperName(libref);
  if (ref == "WORK") throw DataError("The WORK library cannot be cleared.");
  auto it = libs_.find(ref);
  if (it != libs_.end() && it->second.readOnly) {
    throw DataError("The library " + ref + " is read-only and cannot be cleared.");
  }
  libs_.erase(ref);
}

const Library* Libraries::Find(std::string_view libref) const {
  auto it = libs_.find(UpperName(libref));
  return it == libs_.end() ? nullptr : &it->second;
}

// WORK is created on first use, so code that only names other libraries never makes a temporary
// directory.
const std::string& Libraries::WorkDirectory() {
  if (libs_.find("WORK") == libs_.end()) CreateWork();
  return libs_["WORK"].directory;
}

// Finds the member's file ignoring case: for member "Sales" and ext ".csv", wanted is "SALES.CSV".
// Entries "sales.csv" and "SALES.csv" both match and raise AmbiguousMemberError. With no match,
// the lowercase spelling "sales.csv" is returned for a new file.
std::string MemberFile(const std::string& directory, std::string_view member, std::string_view ext,
                       const std::string& display) {
  std::string lower(member);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower += ext;
  const std::string wanted = UpperName(lower);
  // Every entry is looked at, whatever its kind: a directory or a link spelled like the member
  // is the member's file as much as a regular file is (reading or writing it then says why not).
  std::vector<std::string> matches;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // When the directory cannot be listed, the spelling as written is returned if it exists.
  // Otherwise the lowercase spelling is returned.
  if (ec) {
    // A directory that can be searched but not listed: the spelling as written, if it is there.
    const fs::path written = fs::path(directory) / (std::string(member) + std::string(ext));
    if (fs::exists(fs::symlink_status(written, ec))) return written.string();
  }
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == wanted.size() && UpperName(name) == wanted) matches.push_back(name);
  }
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    std::string files;
    for (std::size_t k = 0; k < matches.size(); ++k) {
      // Separators: none before the first name, " and " before the last, ", " between, e.g. "'a',
      // 'b' and 'c'".
      files += (k == 0 ? "" : k + 1 == matches.size() ? " and " : ", ");
      files += "'" + (fs::path(directory) / matches[k]).string() + "'";
    }
    throw AmbiguousMemberError(display + " names " + std::to_string(matches.size()) +
                               " files that differ only by case: " + files +
                               ". Member names ignore case; remove or rename all but one.");
  }
  return (fs::path(directory) / (matches.empty() ? lower : matches.front())).string();
}

// A name without a dot is in WORK. Only the first dot splits, so "a.b.c" gives member "b.c", which
// fails the name check. An invalid libref is caught by Find, as not assigned.
MemberRef Libraries::Resolve(std::string_view name, std::string_view ext) {
  std::string_view lib = "WORK", member = name;
  const auto dot = name.find('.');
  if (dot != std::string_view::npos) {
    lib = name.substr(0, dot);
    member = name.substr(dot + 1);
  }
  if (!IsValidV7Name(member)) {
    throw DataError("'" + std::string(name) + "' is not a valid data set name (lib.name or name, " +
                    "names of letters, digits and underscores).");
  }
  // WORK must exist before Find, or a first reference to it would report it as not assigned.
  if (UpperName(lib) == "WORK") WorkDirectory();
  const Library* l = Find(lib);
  if (l == nullptr) {
    throw DataError("The libref " + UpperName(lib) + " in '" + std::string(name) +
                    "' is not assigned (use LIBNAME " + std::string(lib) + " 'directory';).");
  }
  MemberRef ref;
  ref.libref = l->libref;
  ref.member = std::string(member);
  ref.readOnly = l->readOnly;
  ref.displayName = l->libref + "." + UpperName(member);
  ref.path = MemberFile(l->directory, member, ext, ref.displayName);
  return ref;
}

// A quoted path has no libref, so memory members never match it. It is read-only when its
// canonical parent directory equals a read-only library's directory. Path errors are ignored, and
// such a path is then simply not read-only.
MemberRef Libraries::ResolvePath(std::string_view path) const {
  MemberRef ref;
  ref.path = std::string(path);
  ref.displayName = "'" + std::string(path) + "'";
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(fs::path(ref.path), ec).parent_path(), ec);
  for (const auto& [name, lib] : libs_) {
    if (!lib.readOnly) continue;
    const fs::path libDir = fs::weakly_canonical(fs::absolute(lib.directory, ec), ec);
    if (dir == libDir) ref.readOnly = true;
  }
  return ref;
}

MemberRef Libraries::ResolveNameOrPath(std::string_view text) {
  // Only matching quotes strip: "'data/x.csv'" reads the path data/x.csv. Text such as 'x.csv"
  // goes to Resolve and fails there as a name.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    return ResolvePath(text.substr(1, text.size() - 2));
  }
  return Resolve(text);
}

namespace {

// The key of a library member: "LIBREF.MEMBER" (quoted paths have no libref and never match).
std::string MemberKey(const MemberRef& ref) {
  return ref.libref.empty() ? std::string() : ref.libref + "." + UpperName(ref.member);
}

}  // namespace

// The libref need not be assigned. The key is "LIB.MEMBER" uppercased, and a second add under the
// same name replaces the first.
void Libraries::AddMemoryMember(std::string_view name, std::shared_ptr<const MemoryDataSet> data) {
  std::string_view lib = "WORK", member = name;
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    lib = name.substr(0, dot);
    member = name.substr(dot + 1);
  }
  if (lib.size() > 8 || !IsValidV7Name(lib) || !IsValidV7Name(member)) {
    throw DataError("'" + std::string(name) + "' is not a valid data set name (name or lib.name: " +
                    "letters, digits and underscores, a libref of at most 8).");
  }
  memory_[UpperName(lib) + "." + UpperName(member)] = std::move(data);
}

// The memory copy and the remembered attributes are dropped so that a later Read goes to the newly
// written file.
void Libraries::NoteWritten(const MemberRef& ref) {
  if (const std::string key = MemberKey(ref); !key.empty()) memory_.erase(key);
  attributes_.erase(ref.path);
  written_.push_back(ref);
}

// A directory with the member's name does not count as existing.
bool Libraries::Exists(const MemberRef& ref) const {
  if (const std::string key = MemberKey(ref); !key.empty() && memory_.count(key) != 0) return true;
  std::error_code ec;
  return fs::is_regular_file(ref.path, ec);
}

// Only a variable list with at least one label or format is stored. Otherwise an earlier entry for
// the path is kept as it is.
void Libraries::RememberAttributes(const MemberRef& ref, const std::vector<Variable>& vars) {
  for (const Variable& v : vars) {
    if (!v.label.empty() || !v.format.empty()) {
      attributes_[ref.path] = vars;
      return;
    }
  }
}

void Libraries::SetStepInput(const MemberRef& ref, std::shared_ptr<DataTable> table) {
  stepInputs_[ref.path] = std::move(table);
}

// Read looks in this order: step inputs by path, then memory members, then the file as CSV.
// noteRead records each display name once, in the order first read.
std::shared_ptr<DataTable> Libraries::Read(const MemberRef& ref, ValidVarName names) const {
  const auto noteRead = [this, &ref] {
    if (std::find(read_.begin(), read_.end(), ref.displayName) == read_.end()) read_.push_back(ref.displayName);
  };
  if (auto in = stepInputs_.find(ref.path); in != stepInputs_.end()) {
    noteRead();
    return in->second;
  }
  if (const std::string key = MemberKey(ref); !key.empty()) {
    if (auto it = memory_.find(key); it != memory_.end()) {
      auto t = it->second->Table(ref.displayName, names);
      noteRead();
      return t;
    }
  }
  if (!Exists(ref)) {
    std::error_code ec;
    if (fs::is_directory(ref.path, ec)) {
      throw DataError("The data set " + ref.displayName + " cannot be read: '" + ref.path +
                      "' is a directory.");
    }
    throw DataError("The data set " + ref.displayName + " does not exist (no file '" + ref.path + "').");
  }
  CsvOptions opt;
  opt.names = names;
  opt.displayName = ref.displayName;
  opt.numericFilesAbove = numericFilesAbove_;
  if (auto work = libs_.find("WORK"); work != libs_.end()) opt.workDirectory = work->second.directory;
  auto t = ReadCsv(ref.path, opt);
  // Remembered labels and formats are put back only on variables of the same name and type, since
  // a CSV file does not hold them.
  if (auto a = attributes_.find(ref.path); a != attributes_.end()) {
    for (const Variable& v : a->second) {
      if (const int j = t->Find(v.name); j >= 0 && t->Var(j).type == v.type) t->SetAttributes(j, v.label, v.format);
    }
  }
  noteRead();
  return t;
}

// Write checks: the library is not read-only, the path is not a directory, and the parent
// directory ("." for a bare file name) exists.
void Libraries::RequireWritable(const MemberRef& ref) {
  if (ref.readOnly) {
    throw DataError("The data set " + ref.displayName + " cannot be written: its library is read-only.");
  }
  std::error_code ec;
  if (fs::is_directory(ref.path, ec)) {
    throw DataError("The data set " + ref.displayName + " cannot be written: '" + ref.path +
                    "' is a directory.");
  }
  fs::path dir = fs::path(ref.path).parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) {
    throw DataError("The data set " + ref.displayName + " cannot be written: the directory '" +
                    dir.string() + "' does not exist.");
  }
}

}  // namespace kav::runtime
