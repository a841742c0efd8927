// Leftover temporary files and WORK directories of dead runs: recognised by the pid in their
// names and the flock of their live writer, removed by the next run that writes there.
#include "runtime/data/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace kav::runtime {

namespace {

constexpr std::string_view kFileMark = ".kav-";
constexpr std::size_t kRandomLength = 6;  // the XXXXXX of mkstemp and mkdtemp

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "<pid>-XXXXXX" exactly: the pid (1 to 10 digits, no leading zero, above 1) and the random
// part. Returns the pid, or 0 when `tail` has another form.
pid_t ParsePidTail(std::string_view tail) {
  if (tail.size() < kRandomLength + 2) return 0;
  const std::string_view random = tail.substr(tail.size() - kRandomLength);
  for (char c : random) {
    if (!IsAlnum(c)) return 0;
  }
  if (tail[tail.size() - kRandomLength - 1] != '-') return 0;
  const std::string_view digits = tail.substr(0, tail.size() - kRandomLength - 1);
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return 0;
  long long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  // kill(2) reads 0 and -1 as process groups; pid 1 never dies.
  if (pid <= 1 || pid > 0x7fffffffLL) return 0;
  return static_cast<pid_t>(pid);
}

// The pid in a temporary file's name ".<target>.kav-<pid>-XXXXXX", 0 for any other name.
pid_t FilePid(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const auto mark = name.rfind(kFileMark);
  if (mark == std::string_view::npos || mark < 2) return 0;  // the target's name is not empty
  return ParsePidTail(name.substr(mark + kFileMark.size()));
}

// The pid in a directory's name "<prefix><pid>-XXXXXX", 0 for any other name.
pid_t DirectoryPid(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || name.substr(0, prefix.size()) != prefix) return 0;
  return ParsePidTail(name.substr(prefix.size()));
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Opens `path`, which must be a file (directory) of ours, unchanged for the grace time, with no
// flock on it, and takes the flock; -1 when any of this fails. The caller removes the path
// while it holds the descriptor, and closes it afterwards.
int LockDeadPath(const std::string& path, bool directory) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return -1;
  if (directory ? !S_ISDIR(before.st_mode) : !S_ISREG(before.st_mode)) return -1;
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == before.st_dev && st.st_ino == before.st_ino;
  const bool ours = same && st.st_uid == ::geteuid();
  const bool settled = ours && std::time(nullptr) - st.st_mtime >= kLeftoverGraceSeconds;
  if (!settled || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // Still the same path: not replaced between the look and the lock.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace

std::string OwnerMark() { return std::to_string(::getpid()) + "-"; }

void HoldOwnerLock(int fd) {
  // Fails only where flock is not supported (or with EINTR, retried): the path then stays
  // unmarked and is never taken for a leftover.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

int RemoveDeadTemporaryFiles(const std::string& directory) {
  int removed = 0;
  for (const std::string& name : Names(directory)) {
    const pid_t pid = FilePid(name);
    if (pid == 0 || !ProcessGone(pid)) continue;
    const std::string path = (fs::path(directory) / name).string();
    const int fd = LockDeadPath(path, false);
    if (fd < 0) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

void RemoveDeadTemporaryFilesOnce(const std::string& directory) {
  static std::mutex mutex;
  static auto* swept = new std::set<std::string>();  // outlives static destructors
  std::error_code ec;
  std::string key = fs::absolute(fs::path(directory.empty() ? "." : directory), ec).lexically_normal().string();
  if (ec) key = directory;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!swept->insert(key).second) return;
  }
  RemoveDeadTemporaryFiles(directory.empty() ? "." : directory);
}

int RemoveDeadWorkDirectories(const std::string& base, std::string_view prefix) {
  int removed = 0;
  for (const std::string& name : Names(base)) {
    const pid_t pid = DirectoryPid(name, prefix);
    if (pid == 0 || !ProcessGone(pid)) continue;
    const std::string path = (fs::path(base) / name).string();
    const int fd = LockDeadPath(path, true);
    if (fd < 0) continue;
    // remove_all removes links inside without following them.
    std::error_code ec;
    if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace kav::runtime
