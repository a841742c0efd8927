// Leftovers of runs that ended without cleaning up (SIGKILL, a crash, a power cut): the
// temporary files of AtomicFile beside their targets and the WORK directories in the temporary
// directory. Each such path carries the id of the process that made it in its name, and that
// process holds an flock on it for as long as it lives, so a later run can tell a leftover of a
// dead run from a path in use or from anything else, and remove only the former.
#pragma once

#include <string>
#include <string_view>

namespace kav::runtime {

// The mark of this process in the names of its temporary paths: "<pid>-". A temporary file is
// ".<target name>.kav-<pid>-XXXXXX", a WORK directory "kav-work-<pid>-XXXXXX" (XXXXXX: the six
// letters or digits mkstemp/mkdtemp choose).
std::string OwnerMark();

// Takes the live writer's flock (exclusive) on `fd`, an open temporary file or directory; kept
// until the descriptor is closed. A file system without flock leaves the path unmarked, and
// then no later run can prove it dead, so it is never removed.
void HoldOwnerLock(int fd);

// A path is removed only when all of these hold (so nothing that is not provably ours and dead
// is ever touched):
//   - its name has the form above (files: a leading dot, ".kav-", the pid, six letters or
//     digits; directories: the given prefix, the pid, six letters or digits);
//   - it is a regular file (a directory) itself, not a link, and belongs to this user;
//   - no process has that pid (kill(pid, 0) fails with ESRCH);
//   - nobody holds an flock on it (the writer may live in another pid namespace);
//   - it has not changed for kLeftoverGraceSeconds (the instant between a writer's creating
//     the path and locking it, should that writer be in another pid namespace).
inline constexpr int kLeftoverGraceSeconds = 2;

// Removes the leftover temporary files of AtomicFile in `directory`; returns how many.
int RemoveDeadTemporaryFiles(const std::string& directory);
// The same, at most once per directory and process: AtomicFile calls it before it creates a
// temporary file in a directory.
void RemoveDeadTemporaryFilesOnce(const std::string& directory);
// Removes leftover directories "<prefix><pid>-XXXXXX" of `base`, with everything in them;
// returns how many. The session calls it for WORK directories before it makes its own.
int RemoveDeadWorkDirectories(const std::string& base, std::string_view prefix);

}  // namespace kav::runtime
