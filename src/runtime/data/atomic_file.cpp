// Atomic file writing, the failing-write test layer and the termination cleanup.
#include "runtime/data/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/data/data_error.h"
#include "runtime/data/leftovers.h"

namespace fs = std::filesystem;

namespace kav::runtime {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

std::atomic<long long> g_writeCalls{0};
std::atomic<long long> g_faultAt{0};  // the value of g_writeCalls that fails; 0: none
std::atomic<int> g_faultErr{EIO};

// The registry of temporaries. A plain mutex: the termination thread takes it and keeps it.
std::mutex g_registryMutex;
std::set<std::pair<std::string, bool>>& Registry() {
  static auto* r = new std::set<std::pair<std::string, bool>>();  // outlives static destructors
  return *r;
}

mode_t CreationMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

int CountWriteForFault() {
  const long long call = ++g_writeCalls;
  const long long at = g_faultAt.load();
  return at != 0 && call == at ? g_faultErr.load() : 0;
}

int WriteAllOrFault(int fd, const void* data, std::size_t bytes, long long offset) {
  if (const int injected = CountWriteForFault(); injected != 0) return injected;
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = offset < 0 ? ::write(fd, p, bytes)
                                 : ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    bytes -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

void SetWriteFault(long long nth, int err) {
  g_faultErr = err;
  g_faultAt = nth > 0 ? g_writeCalls.load() + nth : 0;
}

bool ParseWriteFault(std::string_view text, long long* nth, int* err) {
  const auto colon = text.find(':');
  const std::string_view number = text.substr(0, colon);
  if (number.empty() || number.size() > 15) return false;
  long long n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  int e = EIO;
  if (colon != std::string_view::npos) {
    const std::string_view kind = text.substr(colon + 1);
    if (kind == "enospc") {
      e = ENOSPC;
    } else if (kind != "eio") {
      return false;
    }
  }
  *nth = n;
  *err = e;
  return true;
}

bool SetWriteFaultFromEnvironment(std::string* error) {
  const char* text = std::getenv("KAV_FAULT_WRITE");
  if (text == nullptr || *text == '\0') return true;
  long long nth = 0;
  int err = 0;
  if (!ParseWriteFault(text, &nth, &err)) {
    *error = std::string("KAV_FAULT_WRITE must be n, n:eio or n:enospc, not '") + text + "'";
    return false;
  }
  SetWriteFault(nth, err);
  return true;
}

long long WriteCalls() { return g_writeCalls.load(); }

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  const fs::path finalPath(target_);
  fs::path dir = finalPath.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = finalPath.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw DataError("Cannot write '" + target_ + "': it names a directory, not a file.");
  }
  // Temporaries that dead runs left in this directory go first (once per directory).
  RemoveDeadTemporaryFilesOnce(dir.string());
  std::string templ = (dir / ("." + name + ".kav-" + OwnerMark() + "XXXXXX")).string();
  {
    // Created and registered under the lock, so the termination cleanup sees every one.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // mkostemp opens with O_CREAT|O_EXCL: an existing name, a planted link included, fails
    // and another random name is tried; nothing is ever followed or truncated.
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ >= 0) Registry().insert({templ, false});
  }
  if (fd_ < 0) {
    const int err = errno;
    throw DataError("Cannot write '" + target_ + "': cannot create a file in '" + dir.string() +
                    "': " + std::strerror(err) + ".");
  }
  temp_ = templ;
  HoldOwnerLock(fd_);  // marks the file live until it is closed
  ::fchmod(fd_, CreationMode());
  buffer_.reserve(kBufferBytes);
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Fail(const std::string& what, int err) {
  Abort();
  throw DataError("Cannot write '" + target_ + "': " + what + ": " + std::strerror(err) + ".");
}

void AtomicFile::Flush() {
  if (buffer_.empty()) return;
  const int err = WriteAllOrFault(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (err != 0) Fail("writing failed", err);
}

void AtomicFile::Write(std::string_view bytes) {
  if (done_) throw DataError("Cannot write '" + target_ + "': the file is already closed.");
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    Flush();
    if (bytes.size() >= kBufferBytes) {
      const int err = WriteAllOrFault(fd_, bytes.data(), bytes.size());
      if (err != 0) Fail("writing failed", err);
      return;
    }
  }
  buffer_.append(bytes);
}

void AtomicFile::Commit() {
  if (done_) throw DataError("Cannot write '" + target_ + "': the file is already closed.");
  Flush();
  if (::fsync(fd_) != 0) Fail("writing failed", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("writing failed", errno);
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Fail("cannot replace it", err);
  }
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry().erase({temp_, false});
  done_ = true;
}

void AtomicFile::Abort() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    ::unlink(temp_.c_str());
    Registry().erase({temp_, false});
  }
}

bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* error) {
  try {
    AtomicFile f(path);
    f.Write(text);
    f.Commit();
    return true;
  } catch (const DataError& e) {
    *error = e.what();
    return false;
  }
}

void RegisterTemporary(const std::string& path, bool directory) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry().insert({path, directory});
}

void UnregisterTemporary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  Registry().erase({path, false});
  Registry().erase({path, true});
}

void RemoveRegisteredTemporaries(bool keepLocked) {
  g_registryMutex.lock();
  for (const auto& [path, directory] : Registry()) {
    std::error_code ec;
    if (directory) {
      // A file may appear while the directory is emptied (the run goes on meanwhile).
      for (int attempt = 0; attempt < 3 && fs::exists(path, ec); ++attempt) fs::remove_all(path, ec);
    } else {
      ::unlink(path.c_str());
    }
  }
  Registry().clear();
  if (!keepLocked) g_registryMutex.unlock();
}

namespace {

int g_signalPipe[2] = {-1, -1};

// Runs in whatever thread the signal lands on (libraries start threads of their own before
// main, so blocking the signals is not enough): only hands the number to the cleanup thread.
extern "C" void OnTerminationSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

void InstallTerminationCleanup() {
  if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char c = 0;
    while (::read(g_signalPipe[0], &c, 1) != 1) {
    }
    const int sig = c;
    RemoveRegisteredTemporaries(/*keepLocked=*/true);
    const char* text = sig == SIGINT ? "kav: interrupted (SIGINT); temporary files removed.\n"
                                     : "kav: terminated (SIGTERM); temporary files removed.\n";
    [[maybe_unused]] const ssize_t n = ::write(2, text, std::strlen(text));
    // End with the signal itself, so the parent learns how the run ended.
    std::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace kav::runtime
