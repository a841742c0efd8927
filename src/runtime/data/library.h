// Libraries: librefs mapped to directories (LIBNAME lib 'dir';), the WORK library in a
// temporary directory removed at exit, the read-only KAVHELP sample library, and the
// resolution of data set names (lib.name, one-level names, quoted paths) to CSV files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/data/dataset.h"
#include "runtime/data/memory_dataset.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

// The directory of temporary directories: $TMPDIR, else the system's (/tmp).
std::string TemporaryBase();

// The prefix of WORK directories in TemporaryBase().
inline constexpr std::string_view kWorkPrefix = "kav-work-";

// A temporary directory "<prefix><pid>-XXXXXX" under TemporaryBase(), flocked while the object
// lives (so a run killed meanwhile leaves a directory that later runs can tell from a live
// one) and removed with everything in it when the object is destroyed.
class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix = kWorkPrefix);
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int lockFd_ = -1;
};

// Member names ignore case, on disk as in the language: `lib.Name`, `lib.NAME` and `lib.name`
// are one file `dir/<spelling><ext>`. The spelling is the one already on disk when exactly one
// file of the directory matches without regard to case (so rewriting a member keeps its file),
// otherwise the member name in lower case (where a new member is written). Two or more
// matching files throw AmbiguousMemberError naming them; `display` names the member there.
//   MemberFile("lib", "Cox1", ".kst", "ST.COX1")  // "lib/cox1.kst", or "lib/COX1.kst" if present
std::string MemberFile(const std::string& directory, std::string_view member, std::string_view ext,
                       const std::string& display);

struct Library {
  std::string libref;     // upper case
  std::string directory;
  bool readOnly = false;
};

// A resolved data set name.
struct MemberRef {
  std::string libref;     // upper case; empty for a quoted path
  std::string member;     // as written (case kept); empty for a quoted path
  std::string path;       // the member's file (dir/name.csv, dir/name.kst)
  bool readOnly = false;
  std::string displayName;  // "KAVHELP.LUNG", or the quoted path as written
};

class Libraries {
 public:
  Libraries() = default;

  // LIBNAME: assigns (or reassigns) a libref to an existing directory. Throws DataError for
  // an invalid libref (a V7 name of at most 8 characters), a directory that does not exist,
  // or an attempt to reassign WORK or a read-only library.
  void Assign(std::string_view libref, const std::string& directory, bool readOnly = false);
  // The KAVHELP sample library, read-only.
  void AssignSampleLibrary(const std::string& directory) { Assign("KAVHELP", directory, true); }
  // Makes WORK a fresh temporary directory owned by this object (removed with it), after
  // removing the WORK directories that dead runs left in TemporaryBase(); or, with a
  // directory, that directory (not removed).
  void CreateWork();
  void SetWork(const std::string& directory);
  // LIBNAME lib CLEAR.
  void Clear(std::string_view libref);

  const Library* Find(std::string_view libref) const;
  const std::string& WorkDirectory();  // creates WORK on first use

  // Resolves "lib.name" or "name" (WORK) to the member's file with extension `ext` (".csv"
  // for data sets, ".kst" for item stores), spelled as MemberFile says. Throws DataError for
  // an unassigned libref or an invalid member name, AmbiguousMemberError when several files
  // match the name.
  MemberRef Resolve(std::string_view name, std::string_view ext = ".csv");
  // Resolves a quoted path (DATA='file.csv'); read-only when it lies inside a read-only
  // library's directory.
  MemberRef ResolvePath(std::string_view path) const;

  // Either of the two: a name in quotes ('file.csv' or "file.csv") is a path, anything else
  // a data set name.
  MemberRef ResolveNameOrPath(std::string_view text);

  // Reads a data set. Throws DataError when it does not exist or cannot be read.
  std::shared_ptr<DataTable> Read(const MemberRef& ref, ValidVarName names) const;
  // A data set file of more bytes than this keeps its numeric columns in files in WORK
  // rather than in memory (the session sets a quarter of OPTIONS MEMLIMIT=); negative, the
  // default: always in memory.
  void SetNumericFilesAbove(std::int64_t bytes) { numericFilesAbove_ = bytes; }
  std::int64_t NumericFilesAbove() const { return numericFilesAbove_; }
  // True when the member's file exists (or it is a member in memory).
  bool Exists(const MemberRef& ref) const;

  // Makes `data` the member `name` ("name" in WORK or "lib.name"; the libref may be assigned
  // later, by the script): every step reads it from memory instead of a file, before a file
  // of that name, until an output data set of the same name is written (which then replaces
  // it, as it would replace a CSV member). Throws DataError for an invalid name.
  void AddMemoryMember(std::string_view name, std::shared_ptr<const MemoryDataSet> data);
  // The data sets read so far, by their display names, each once, in the order first read
  // (the report's header lists them).
  const std::vector<std::string>& ReadNames() const { return read_; }
  // Every output data set committed so far, in order (a member written twice appears twice).
  const std::vector<MemberRef>& Written() const { return written_; }
  // Called when an output data set has been committed to `ref`.
  void NoteWritten(const MemberRef& ref);
  // Throws DataError when `ref` is in a read-only library, names a directory, or lies in a
  // directory that does not exist.
  static void RequireWritable(const MemberRef& ref);

  // Labels and formats of a data set a step has just written (a CSV file keeps neither): later
  // reads of `ref` in this session attach them to the variables of the same names, until the
  // member is written again.
  void RememberAttributes(const MemberRef& ref, const std::vector<Variable>& vars);
  // For the step that runs now: reads of `ref` give `table` (the rows and columns its DATA=
  // options keep) instead of the member, until ClearStepInputs().
  void SetStepInput(const MemberRef& ref, std::shared_ptr<DataTable> table);
  void ClearStepInputs() { stepInputs_.clear(); }

 private:
  std::map<std::string, Library> libs_;
  std::unique_ptr<TempDirectory> work_;
  std::int64_t numericFilesAbove_ = -1;
  std::map<std::string, std::shared_ptr<const MemoryDataSet>> memory_;  // "LIBREF.MEMBER"
  std::vector<MemberRef> written_;
  mutable std::vector<std::string> read_;  // a record of reads, not a state of the libraries
  std::map<std::string, std::vector<Variable>> attributes_;  // by file path
  std::map<std::string, std::shared_ptr<DataTable>> stepInputs_;  // by file path
};

}  // namespace kav::runtime
