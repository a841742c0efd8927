// Files written whole or not at all, the one write path of every output the runtime makes
// (data sets, reports, logs, graphs, stores): a temporary file created exclusively beside the
// target, renamed over it at commit. Also the test layer that fails the n-th write, and the
// registry of temporary paths that the termination handler removes.
#pragma once

#include <string>
#include <string_view>

namespace kav::runtime {

// A file written through a temporary file in the target's directory, named
// ".<target name>.kav-<pid>-XXXXXX" (random, hidden, never a data set name), flocked by this
// process while it is open: a run killed meanwhile leaves it behind, and the next run that
// writes in that directory removes it (leftovers.h). The temporary file is
// created with O_CREAT|O_EXCL (mkostemp), so a file or link planted under that name is never
// opened or followed; the target itself is replaced by rename(2), which replaces a link
// rather than writing through it. Until Commit() the target stays as it was.
//
//   AtomicFile f("out/report.html");
//   f.Write(text);
//   f.Commit();  // or nothing: the destructor removes the temporary file
//
// Every failure throws DataError naming the target and the reason, after removing the
// temporary file.
//
// A writer that produces the file by itself (SQLite for item stores) opens TempPath(),
// writes and closes it, then calls Commit(): the sync and the rename are the same. Its
// writes reach the failing-write layer when they go through WriteAllOrFault (for SQLite, a
// VFS whose xWrite calls it).
class AtomicFile {
 public:
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Buffered; the buffer goes to the file through WriteAllOrFault whenever it fills.
  void Write(std::string_view bytes);
  // Flushes, syncs, closes and renames the temporary file over the target.
  void Commit();
  // Removes the temporary file; safe to call more than once.
  void Abort();

  const std::string& Target() const { return target_; }
  const std::string& TempPath() const { return temp_; }

 private:
  void Flush();
  [[noreturn]] void Fail(const std::string& what, int err);

  std::string target_;
  std::string temp_;
  std::string buffer_;
  int fd_ = -1;
  bool done_ = false;
};

// Writes `text` to `path` through an AtomicFile; on failure returns false with the reason in
// *error and leaves any existing file unchanged.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view text,
                                                     std::string* error);

// write(2) of all `bytes` at `offset` (pwrite) or at the file position (offset < 0), retrying
// on EINTR and short writes. Returns 0, or the errno of the failure. Every file write of the
// runtime goes through here, so the test layer below reaches all of them.
[[nodiscard]] int WriteAllOrFault(int fd, const void* data, std::size_t bytes, long long offset = -1);

// The test layer: the n-th call of WriteAllOrFault from now on (1 = the next) fails with
// `err` (EIO for a failed write, ENOSPC for a full disk) and writes nothing; n = 0 turns it
// off. The kav executable reads KAV_FAULT_WRITE=n[:enospc|:eio] from the environment at
// start, so script tests can fail any write of a whole run.
void SetWriteFault(long long nth, int err);
// Parses "n", "n:enospc" or "n:eio"; false for anything else.
bool ParseWriteFault(std::string_view text, long long* nth, int* err);
// Sets the test layer from KAV_FAULT_WRITE when it is set and not empty; false with the
// reason in *error when its value is malformed. Programs call it once at start.
[[nodiscard]] bool SetWriteFaultFromEnvironment(std::string* error);
// Counts one write and returns the errno the test layer injects into it, 0 when the write is
// to go ahead. WriteAllOrFault calls it once per call; a writer that does its own I/O (the
// SQLite file layer of item stores) calls it once per write it is asked for.
int CountWriteForFault();
// Calls of WriteAllOrFault so far (to learn how many writes a run makes).
long long WriteCalls();

// Temporary files and directories that must not outlive the process: registered while they
// exist, removed by RemoveRegisteredTemporaries() when a termination signal ends the run.
void RegisterTemporary(const std::string& path, bool directory);
void UnregisterTemporary(const std::string& path);
// Removes every registered path (directories with their content). The termination handler
// calls it; it holds the registry lock until the process ends, so no new temporary file
// appears meanwhile.
void RemoveRegisteredTemporaries(bool keepLocked);

// SIGINT and SIGTERM: the handler hands the signal to a dedicated thread (through a pipe, the
// only safe way out of a handler), which removes the registered temporaries, says so on
// standard error and ends the process with the signal's default action (the parent sees the
// signal). Call once at the start of the program.
void InstallTerminationCleanup();

}  // namespace kav::runtime
