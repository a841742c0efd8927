// The item-store container: member tree, type strings, directory listing in stored order,
// the write-then-rename commit through an exclusive random temporary file (links in the way
// are replaced, never followed), failing writes at every write of a store, and clear failures
// for files that are not stores.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>

#include "host/host.h"
#include "host/store.h"
#include "runtime/data/atomic_file.h"
#include "runtime/data/item_store.h"
#include "runtime/data/library.h"

namespace kav::runtime {
namespace {

namespace fs = std::filesystem;
using namespace kav::host;

std::string g_error;  // the message of the last failure of TryWrite

class ItemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_.store = RuntimeStoreOps();
    Install(&ops_);
    SetStoreResolver(nullptr);
  }
  void TearDown() override { Install(nullptr); }
  std::string Path(const std::string& name) { return dir_.Path() + "/" + name; }

  // Writes a small store: CreatedBy, Model (instance 1) with a record of mixed items, and a
  // directory of three entries in a given order.
  void WriteSample(const std::string& path) {
    StoreHandle* root = nullptr;
    StoreOpenInfo info{};
    ASSERT_EQ(xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr,
                      kStoreKindStore, kStoreWrite, &info), 0) << xyserr();
    StoreHandle* rec = nullptr;
    ASSERT_EQ(xysopen(root, &rec, "CreatedBy", 9, nullptr, kStoreKindRecord, kStoreWrite), 0);
    const int n = 11;
    ASSERT_EQ(xyswrit(rec, "i*b", &n, n, "PROC HAZFIT"), 0);
    ASSERT_EQ(xysclos(rec, kStoreKeep), 0);
    StoreHandle* model = nullptr;
    const int one = 1;
    ASSERT_EQ(xysopen(root, &model, "Model", 5, &one, kStoreKindDir, kStoreWrite), 0);
    ASSERT_EQ(xysopen(model, &rec, "Mixed", 5, nullptr, kStoreKindRecord, kStoreWrite), 0);
    const std::int64_t l = -5;
    const double d[3] = {1.5, -2.25, 1e300};
    const int ints[2] = {7, -8};
    ASSERT_EQ(xyswrit(rec, "l3d2i*c", &l, d, ints, 3, "abc"), 0);
    ASSERT_EQ(xysclos(rec, kStoreKeep), 0);
    for (const char* name : {"zeta", "alpha", "Mid"}) {
      StoreHandle* e = nullptr;
      ASSERT_EQ(xysopen(model, &e, name, static_cast<int>(std::strlen(name)), nullptr, kStoreKindDir, kStoreWrite), 0);
      ASSERT_EQ(xysclos(e, kStoreKeep), 0);
    }
    ASSERT_EQ(xysclos(model, kStoreKeep), 0);
    ASSERT_EQ(xysclos(root, kStoreCommit), 0) << xyserr();
  }

  HostOps ops_{};
  TempDirectory dir_{"kav-store-test-"};
};

TEST_F(ItemStoreTest, TypeStringGrammar) {
  std::vector<TypeItem> items;
  ASSERT_TRUE(ParseTypeString("iiiiiiiiiiiiii", &items));
  EXPECT_EQ(items.size(), 14u);
  ASSERT_TRUE(ParseTypeString("9ccc", &items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].count, 9);
  EXPECT_EQ(items[1].count, 1);
  ASSERT_TRUE(ParseTypeString("*d12345678b", &items));
  EXPECT_TRUE(items[0].star);
  EXPECT_EQ(items[1].count, 12345678);
  for (const char* bad : {"x", "3", "*", "*D", "2D", "i?"}) EXPECT_FALSE(ParseTypeString(bad, &items)) << bad;
}

TEST_F(ItemStoreTest, WrittenStoreReadsBackInStoredOrder) {
  const std::string path = Path("s.kst");
  WriteSample(path);
  ASSERT_TRUE(fs::exists(path));
  StoreHandle* root = nullptr;
  StoreOpenInfo info{};
  ASSERT_EQ(xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr, kStoreKindStore, kStoreRead, &info), 0);
  ASSERT_EQ(info.tagLen, 6);
  EXPECT_EQ(info.tag[2], 0);
  EXPECT_EQ(info.tag[3], 5);
  StoreHandle* rec = nullptr;
  ASSERT_EQ(xysopen(root, &rec, "CreatedBy", 9, nullptr, kStoreKindRecord), 0);
  int n = 0;
  char text[32] = {};
  ASSERT_EQ(xysread(rec, "i", &n), 0);
  ASSERT_EQ(n, 11);
  ASSERT_EQ(xysread(rec, "*b", n, text), 0);
  EXPECT_EQ(std::string(text), "PROC HAZFIT");
  EXPECT_EQ(xysread(rec, "b", text), kStoreShortRecord);  // nothing left
  ASSERT_EQ(xysclos(rec, kStoreKeep), 0);
  // Model exists as instance 1 only.
  StoreHandle* model = nullptr;
  EXPECT_EQ(xysopen(root, &model, "Model", 5, nullptr, kStoreKindDir), kStoreNotFound);
  const int one = 1;
  ASSERT_EQ(xysopen(root, &model, "Model", 5, &one, kStoreKindDir), 0);
  // The record asked for as a directory is damage, not an absent member: an optional member of
  // the wrong kind must not pass for a missing one.
  StoreHandle* wrong = nullptr;
  EXPECT_EQ(xysopen(model, &wrong, "Mixed", 5, nullptr, kStoreKindDir), kStoreDamaged);
  EXPECT_NE(std::string(xyserr()).find("Mixed is a record, not a directory"), std::string::npos) << xyserr();
  ASSERT_EQ(xysopen(model, &rec, "Mixed", 5, nullptr, kStoreKindRecord), 0);
  std::int64_t l = 0;
  double d[3] = {};
  int ints[2] = {};
  char abc[3] = {};
  ASSERT_EQ(xysread(rec, "l3d2i*c", &l, d, ints, 3, abc), 0);
  EXPECT_EQ(l, -5);
  EXPECT_EQ(d[2], 1e300);
  EXPECT_EQ(ints[1], -8);
  EXPECT_EQ(std::string(abc, 3), "abc");
  EXPECT_EQ(xysread(rec, "*b", -1, abc), kStoreBadType);
  ASSERT_EQ(xysclos(rec, kStoreKeep), 0);
  std::vector<std::string> names;
  StoreEntry e{};
  int rc;
  while ((rc = xysread(model, "D", &e)) == 0) names.emplace_back(e.name, static_cast<std::size_t>(e.nameLen));
  EXPECT_EQ(rc, kStoreEndOfDir);
  EXPECT_EQ(names, (std::vector<std::string>{"Mixed", "zeta", "alpha", "Mid"}));
  EXPECT_GT(e.created, 1.9e9);  // seconds since 1960: after 2020
  ASSERT_EQ(xysclos(model, kStoreKeep), 0);
  ASSERT_EQ(xysclos(root, kStoreKeep), 0);
}

TEST_F(ItemStoreTest, UncommittedStoreLeavesNothing) {
  const std::string path = Path("gone.kst");
  StoreHandle* root = nullptr;
  ASSERT_EQ(xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr, kStoreKindStore, kStoreWrite), 0);
  StoreHandle* rec = nullptr;
  ASSERT_EQ(xysopen(root, &rec, "R", 1, nullptr, kStoreKindRecord, kStoreWrite), 0);
  ASSERT_EQ(xysclos(rec, kStoreKeep), 0);
  ASSERT_EQ(xysclos(root, kStoreDiscard), 0);
  EXPECT_TRUE(fs::is_empty(dir_.Path()));
  // An existing store is untouched by a discarded rewrite.
  WriteSample(path);
  const auto size = fs::file_size(path);
  ASSERT_EQ(xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr, kStoreKindStore, kStoreWrite), 0);
  ASSERT_EQ(xysclos(root, kStoreDiscard), 0);
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator{}), 1);
}

TEST_F(ItemStoreTest, FilesThatAreNotStoresAreNamed) {
  const std::string csv = Path("a.kst"), empty = Path("b.kst"), other = Path("c.kst");
  std::ofstream(csv) << "x,y\n1,2\n";
  std::ofstream(empty).close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (const std::string& p : {csv, empty, other}) {
    StoreHandle* root = nullptr;
    EXPECT_EQ(xysopen(nullptr, &root, p.c_str(), static_cast<int>(p.size()), nullptr, kStoreKindStore, kStoreRead), kStoreNotAStore) << p;
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(std::string(xyserr()).find(p), std::string::npos) << xyserr();
  }
  StoreHandle* root = nullptr;
  const std::string missing = Path("none.kst");
  EXPECT_EQ(xysopen(nullptr, &root, missing.c_str(), static_cast<int>(missing.size()), nullptr, kStoreKindStore, kStoreRead), kStoreNotFound);
  // Only a regular file is opened: a directory, a FIFO (which would wait for a writer) and a
  // device that never ends are not stores, and nothing waits on them.
  const std::string folder = Path("d.kst"), fifo = Path("f.kst");
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {folder, fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(xysopen(nullptr, &root, p.c_str(), static_cast<int>(p.size()), nullptr, kStoreKindStore, kStoreRead), kStoreNotAStore) << p;
    EXPECT_NE(std::string(xyserr()).find(p == folder ? "is a directory" : "is not a regular file"), std::string::npos) << xyserr();
  }
}

// A store is sealed when it is written: a member changed, removed or added afterwards, or a
// store without a seal, is damaged when it is opened; resealed, a member stored twice or of a
// kind no writer gives is damaged when its directory is listed or the member opened.
TEST_F(ItemStoreTest, SealDuplicatesAndUnknownKinds) {
  const std::string path = Path("s.kst");
  const auto edit = [&](const char* sql, bool reseal) {
    WriteSample(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
    std::string error;
    if (reseal) {
      ASSERT_TRUE(kav::runtime::SealStoreFile(path, &error)) << error;
    }
  };
  StoreHandle* root = nullptr;
  const auto open = [&] {
    return xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr, kStoreKindStore, kStoreRead);
  };
  for (const char* sql : {"UPDATE member SET data = X'00' WHERE id = 1", "DELETE FROM member WHERE id = 2",
                          "UPDATE member SET created = created + 1 WHERE id = 1", "DROP TABLE store_seal",
                          "INSERT INTO store_seal VALUES (X'0102')"}) {
    SCOPED_TRACE(sql);
    edit(sql, false);
    EXPECT_EQ(open(), kStoreDamaged);
    EXPECT_NE(std::string(xyserr()).find(path), std::string::npos) << xyserr();
  }
  edit("UPDATE member SET data = X'00' WHERE id = 1", true);  // damaged by its writer: sealed
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(xysclos(root, kStoreKeep), 0);
  const int one = 1;
  StoreHandle* model = nullptr;
  StoreEntry e{};
  edit("DROP INDEX member_key; INSERT INTO member(parent, name, kind, instance, data, created) SELECT parent, name, "
       "kind, instance, data, created FROM member WHERE name = CAST('zeta' AS BLOB)", true);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(xysopen(root, &model, "Model", 5, &one, kStoreKindDir), 0);
  StoreHandle* rec = nullptr;
  EXPECT_EQ(xysopen(model, &rec, "zeta", 4, nullptr, kStoreKindRecord), kStoreDamaged);
  EXPECT_NE(std::string(xyserr()).find("zeta is stored twice"), std::string::npos) << xyserr();
  int rc;
  while ((rc = xysread(model, "D", &e)) == 0) {
  }
  EXPECT_EQ(rc, kStoreDamaged);
  xysclos(model, kStoreKeep);
  xysclos(root, kStoreKeep);
  edit("UPDATE member SET kind = 7 WHERE name = CAST('alpha' AS BLOB)", true);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(xysopen(root, &model, "Model", 5, &one, kStoreKindDir), 0);
  while ((rc = xysread(model, "D", &e)) == 0) {
  }
  EXPECT_EQ(rc, kStoreDamaged);
  EXPECT_NE(std::string(xyserr()).find("alpha is a member of unknown kind 7"), std::string::npos) << xyserr();
  xysclos(model, kStoreKeep);
  xysclos(root, kStoreKeep);
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes a store as a fitting procedure does, stopping at the first failure (and discarding
// the store then). `bigRecord` bytes go to one record, beyond SQLite's page cache when large,
// so that writes happen while records are closed and not only at the commit. Returns the first
// failing status, 0 when the store was committed.
int TryWrite(const std::string& path, std::size_t bigRecord) {
  StoreHandle* root = nullptr;
  if (int rc = xysopen(nullptr, &root, path.c_str(), static_cast<int>(path.size()), nullptr, kStoreKindStore, kStoreWrite);
      rc != 0) {
    return rc;
  }
  const auto step = [&](int rc) {
    if (rc != 0) {
      const std::string error = xyserr();
      xysclos(root, kStoreDiscard);
      g_error = error;
    }
    return rc;
  };
  const int one = 1;
  StoreHandle* dir = nullptr;
  if (int rc = step(xysopen(root, &dir, "Model", 5, &one, kStoreKindDir, kStoreWrite)); rc != 0) return rc;
  const std::string big(bigRecord, 'x');
  for (const char* name : {"Big", "Small"}) {
    StoreHandle* rec = nullptr;
    if (int rc = step(xysopen(dir, &rec, name, static_cast<int>(std::strlen(name)), nullptr, kStoreKindRecord, kStoreWrite));
        rc != 0) {
      xysclos(dir, kStoreKeep);
      return rc;
    }
    const int n = name[0] == 'B' ? static_cast<int>(big.size()) : 3;
    const int wrc = xyswrit(rec, "*b", n, big.data());
    const int crc = xysclos(rec, kStoreKeep);
    if (int rc = step(wrc != 0 ? wrc : crc); rc != 0) {
      xysclos(dir, kStoreKeep);
      return rc;
    }
  }
  xysclos(dir, kStoreKeep);
  const int rc = xysclos(root, kStoreCommit);
  if (rc != 0) g_error = xyserr();
  return rc;
}

// Every write of a store fails in turn (n = 1, 2, ... until the store needs fewer writes), as
// an I/O error and as a full disk: the failure is reported with its reason and the store's
// path, no store of the new name appears, an existing store of that name keeps its bytes, and
// no temporary file is left.
TEST_F(ItemStoreTest, FailingWriteLeavesNoPartStoreAndKeepsTheOldOne) {
  const std::string kept = Path("kept.kst"), fresh = Path("fresh.kst");
  WriteSample(kept);
  std::string before = Bytes(kept);
  for (const std::size_t big : {std::size_t{100}, std::size_t{3} << 20}) {
    for (const int err : {EIO, ENOSPC}) {
      for (const std::string& target : {kept, fresh}) {
        SCOPED_TRACE(target + (err == EIO ? " eio " : " enospc ") + std::to_string(big));
        int failed = 0;
        // Small stores: every n. The large store makes hundreds of writes: n grows geometrically
        // (1, 2, 3, 5, 8, ...), reaching writes during record closes and at the commit.
        for (long long n = 1, prev = 1;; ) {
          SetWriteFault(n, err);
          const long long calls = WriteCalls();
          const int rc = TryWrite(target, big);
          const long long made = WriteCalls() - calls;
          SetWriteFault(0, 0);
          if (rc == 0) {
            EXPECT_LT(made, n);  // the n-th write never came
            break;
          }
          ++failed;
          EXPECT_EQ(rc, kStoreIoFailure);
          EXPECT_NE(g_error.find(std::strerror(err)), std::string::npos) << g_error;
          EXPECT_NE(g_error.find(target), std::string::npos) << g_error;
          EXPECT_EQ(Bytes(kept), before);
          EXPECT_EQ(Listing(dir_.Path()), std::vector<std::string>{"kept.kst"}) << "at write " << n;
          ASSERT_LT(n, 100000);
          if (big > 1000) {
            const long long next = n + prev;
            prev = n;
            n = next;
          } else {
            ++n;
          }
        }
        EXPECT_GE(failed, big > 1000 ? 10 : 2);
        // The store written last is whole and readable.
        StoreHandle* root = nullptr;
        ASSERT_EQ(xysopen(nullptr, &root, target.c_str(), static_cast<int>(target.size()), nullptr, kStoreKindStore, kStoreRead), 0) << xyserr();
        StoreHandle* dir = nullptr;
        const int one = 1;
        ASSERT_EQ(xysopen(root, &dir, "Model", 5, &one, kStoreKindDir), 0);
        StoreHandle* rec = nullptr;
        ASSERT_EQ(xysopen(dir, &rec, "Big", 3, nullptr, kStoreKindRecord), 0);
        std::string back(big, '\0');
        EXPECT_EQ(xysread(rec, "*b", static_cast<int>(big), back.data()), 0);
        EXPECT_EQ(back, std::string(big, 'x'));
        xysclos(rec, kStoreKeep);
        xysclos(dir, kStoreKeep);
        xysclos(root, kStoreKeep);
        if (target == fresh) fs::remove(fresh);
        if (target == kept) {
          fs::remove(kept);
          WriteSample(kept);
          before = Bytes(kept);
        }
      }
    }
  }
}

// A link where the store goes is replaced by the store, its target untouched; a link planted
// under the temporary name of earlier versions is never followed; the temporary file is
// hidden, random and removed by the termination cleanup.
TEST_F(ItemStoreTest, LinksAreNeverFollowedAndTheTemporaryIsRegistered) {
  const std::string victim = Path("victim.txt"), store = Path("s.kst");
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, store);
  fs::create_symlink(victim, store + ".tmp-kav-" + std::to_string(::getpid()));
  WriteSample(store);
  EXPECT_EQ(Bytes(victim), "precious\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
  StoreHandle* root = nullptr;
  ASSERT_EQ(xysopen(nullptr, &root, store.c_str(), static_cast<int>(store.size()), nullptr, kStoreKindStore, kStoreRead), 0);
  ASSERT_EQ(xysclos(root, kStoreKeep), 0);

  const std::string other = Path("t.kst");
  ASSERT_EQ(xysopen(nullptr, &root, other.c_str(), static_cast<int>(other.size()), nullptr, kStoreKindStore, kStoreWrite), 0);
  std::vector<std::string> temps;
  for (const std::string& n : Listing(dir_.Path()))
    if (n.rfind(".t.kst.kav-", 0) == 0) temps.push_back(n);
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0].size(), (".t.kst.kav-" + std::to_string(::getpid()) + "-XXXXXX").size());
  RemoveRegisteredTemporaries(/*keepLocked=*/false);  // what SIGINT and SIGTERM do
  EXPECT_FALSE(fs::exists(Path(temps[0])));
  EXPECT_EQ(xysclos(root, kStoreDiscard), 0);
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace kav::runtime
