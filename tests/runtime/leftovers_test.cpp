// Leftovers of killed runs: temporary files beside targets and WORK directories that a dead
// process left are removed by the next writer there; everything that is not provably ours and
// dead (a live pid, a held lock, a recent change, a link, another name) stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/data/atomic_file.h"
#include "runtime/data/library.h"

namespace fs = std::filesystem;

namespace kav::runtime {
namespace {

// The pid of a process that has ended (a child reaped at once).
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void Backdate(const fs::path& p, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

enum class Kind { File, Directory, Link };

// A fake leftover: its name, what it is, whether the test holds an flock on it, whether it
// changed just now, and whether the sweep must remove it.
struct Fake {
  std::string name;
  Kind kind;
  bool locked;
  bool recent;
  bool removed;
};

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() /
           ("kav-leftovers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    fs::create_directories(top_ / "victim");
    std::ofstream(top_ / "victim" / "keep") << "precious\n";
    dead_ = std::to_string(DeadPid());
    live_ = std::to_string(::getppid());  // another process that is alive
  }
  void TearDown() override {
    for (int fd : locks_) ::close(fd);
    fs::remove_all(top_);
  }
  // Makes the fakes in `dir`, backdated unless recent, locked when asked.
  void Make(const fs::path& dir, const std::vector<Fake>& fakes) {
    fs::create_directories(dir);
    for (const Fake& f : fakes) {
      const fs::path p = dir / f.name;
      if (f.kind == Kind::File) std::ofstream(p) << "a part of something\n";
      if (f.kind == Kind::Directory) {
        fs::create_directory(p);
        std::ofstream(p / "inside") << "x\n";
      }
      if (f.kind == Kind::Link) fs::create_directory_symlink(top_ / "victim", p);
      if (f.locked) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        locks_.push_back(fd);
      }
      if (!f.recent) Backdate(p, 60);
    }
  }
  void ExpectFates(const fs::path& dir, const std::vector<Fake>& fakes) {
    for (const Fake& f : fakes) {
      std::error_code ec;
      EXPECT_EQ(fs::exists(fs::symlink_status(dir / f.name, ec)), !f.removed) << f.name;
    }
    EXPECT_TRUE(fs::exists(top_ / "victim" / "keep"));
  }

  fs::path top_;
  std::string dead_, live_;
  std::vector<int> locks_;
};

TEST_F(Leftovers, TemporaryFilesBesideATarget) {
  const std::string d = dead_, l = live_;
  const std::vector<Fake> fakes = {
      {".a.csv.kav-" + d + "-AbC123", Kind::File, false, false, true},
      {".m.kst.kav-" + d + "-x9Y8z7", Kind::File, false, false, true},
      {".b.csv.kav-" + l + "-AbC123", Kind::File, false, false, false},  // its writer lives
      {".c.csv.kav-" + d + "-AbC123", Kind::File, true, false, false},   // locked: a writer lives
      {".d.csv.kav-" + d + "-AbC123", Kind::File, false, true, false},   // changed just now
      {".e.csv.kav-AbC123", Kind::File, false, false, false},            // no pid: not provably ours
      {".f.csv.kav-" + d + "-AbC123", Kind::Link, false, false, false},  // a link
      {".g.csv.kav-" + d + "-AbC123", Kind::Directory, false, false, false},
      {"h.csv.kav-" + d + "-AbC123", Kind::File, false, false, false},   // not hidden
      {".i.csv.kav-" + d + "-AbC12", Kind::File, false, false, false},   // five random characters
      {".j.csv.kav-0" + d + "-AbC123", Kind::File, false, false, false},  // a leading zero
      {".k.csv.kav-1-AbC123", Kind::File, false, false, false},          // pid 1
      {".l.csv.kav-" + d + "-AbC123.bak", Kind::File, false, false, false},
      {".kav-" + d + "-AbC123", Kind::File, false, false, false},        // no target name
  };
  const fs::path dir = top_ / "lib";
  Make(dir, fakes);
  // The next write into the directory sweeps it; its own temporary file carries its pid and
  // its lock while it is open.
  AtomicFile f((dir / "out.csv").string());
  EXPECT_NE(f.TempPath().find(".kav-" + std::to_string(::getpid()) + "-"), std::string::npos) << f.TempPath();
  const int probe = ::open(f.TempPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(probe);
  f.Write("x\n");
  f.Commit();
  ExpectFates(dir, fakes);
  EXPECT_TRUE(fs::exists(dir / "out.csv"));
}

TEST_F(Leftovers, WorkDirectories) {
  const std::string d = dead_, l = live_;
  const std::string w = "kav-work-";
  const std::vector<Fake> fakes = {
      {w + d + "-AbC123", Kind::Directory, false, false, true},
      {w + l + "-AbC123", Kind::Directory, false, false, false},  // its run lives
      {w + d + "-XyZ789", Kind::Directory, true, false, false},   // locked: a run lives
      {w + d + "-Recent", Kind::Directory, false, true, false},   // changed just now
      {w + "AbC123", Kind::Directory, false, false, false},       // no pid: not provably ours
      {w + d + "-QwE456", Kind::File, false, false, false},       // not a directory
      {w + d + "-RtY012", Kind::Link, false, false, false},       // a link to a directory
      {"kav-util-" + d + "-AbC123", Kind::Directory, false, false, false},  // another prefix
  };
  const fs::path base = top_ / "tmp";
  Make(base, fakes);
  // A session's WORK sweeps $TMPDIR before it makes its own, which carries its pid and lock.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  {
    Libraries libs;
    libs.CreateWork();
    const std::string work = libs.WorkDirectory();
    EXPECT_EQ(fs::path(work).filename().string().rfind(w + std::to_string(::getpid()) + "-", 0), 0u) << work;
    const int probe = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    ExpectFates(base, fakes);
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Its own WORK is gone with it; the others stay as they were.
  ExpectFates(base, fakes);
}

}  // namespace
}  // namespace kav::runtime
