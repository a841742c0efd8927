// Host runtime core: message formatting, pools, ordered trees, macro variables, titles, and the
// memory limit read from the cgroup files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "runtime/core/host_runtime.h"
#include "runtime/core/memory_limit.h"
#include "runtime/core/message_catalog.h"
#include "runtime/core/ordered_tree.h"

namespace kav::runtime {
namespace {

// Installing rt's ops routes the host:: calls to this runtime; Install(nullptr) at the end removes
// it, so later tests do not reach a destroyed runtime.
TEST(MessageCatalog, SubstitutesArgumentsAndShowsId) {
  HostRuntime rt;
  rt.MakeCurrent();
  host::Install(&rt.ops());
  // Message 1054-210 takes one string argument; its entry is a warning, and the formatted line
  // puts the id in parentheses after the severity.
  host::xpmlog(1054, 210, std::string_view("Cox 1"));
  host::xpmlog(9999, 1, 3, 2.5);  // unknown message still readable
  ASSERT_EQ(rt.log().Entries().size(), 2u);
  const auto& e = rt.log().Entries()[0];
  EXPECT_EQ(e.severity, Severity::Warning);
  EXPECT_EQ(FormatLogLine(e),
            "WARNING: (1054-210) The effects of the ROC statement Cox 1 are not all in the "
            "model; the statement is ignored.");
  // An id missing from the catalog still logs the id and then the arguments in order.
  EXPECT_EQ(rt.log().Entries()[1].text, "Message 9999-1 3 2.5");
  host::Install(nullptr);
}

// One message from each catalog must be found; a number that is absent gives null rather than an
// error.
TEST(MessageCatalog, FindsEveryCatalog) {
  for (auto [c, n] : std::vector<std::pair<int, int>>{{2, 1}, {505, 72}, {1054, 100},
                                                       {1054, 221}, {1054, 390}}) {
    EXPECT_NE(FindMessage(c, n), nullptr) << c << "-" << n;
  }
  EXPECT_EQ(FindMessage(1054, 99999), nullptr);
}

// Allocations are zero-filled and counted across pools, and deleting a pool gives its bytes back.
// With 50 held and a limit of 60, 20 more (70) fails but 10 more (exactly 60) succeeds, so the
// limit is inclusive.
TEST(Pools, DeleteFreesEverythingAndLimitFails) {
  PoolSet ps;
  host::Pool* a = ps.Create();
  host::Pool* b = ps.Create();
  auto* p = static_cast<unsigned char*>(ps.Alloc(a, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  ASSERT_NE(ps.Alloc(b, 50), nullptr);
  EXPECT_EQ(ps.TotalBytes(), 150);
  ps.Delete(a);
  EXPECT_EQ(ps.TotalBytes(), 50);
  ps.SetLimit(60);
  EXPECT_EQ(ps.Alloc(b, 20), nullptr);
  EXPECT_NE(ps.Alloc(b, 10), nullptr);
  EXPECT_EQ(ps.Alloc(a, 1), nullptr);  // deleted pool
}

// The tree is handed pointers to whole nodes; the key sits after 16 bytes of padding.
struct Node {
  char pad[16];
  double key;
  int payload;
};

// Draws 2000 keys from 500 values, so most inserts repeat a key; try_emplace keeps the first
// payload, just as insert returns the node already stored.
TEST(OrderedTree, AgreesWithStdMapOnRandomKeys) {
  const host::TreeExtension* x = OrderedTreeExtension();
  host::Tree* t = x->create(1, 16, 8, 0);
  std::vector<Node> nodes(2000);
  std::map<double, int> oracle;
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // rng() % 500 - 250 gives whole numbers from -250 to 249, so 1000 below can never be present.
    nodes[static_cast<std::size_t>(i)].key = static_cast<double>(rng() % 500) - 250.0;
    nodes[static_cast<std::size_t>(i)].payload = i;
    auto* got = static_cast<Node*>(x->insert(t, &nodes[static_cast<std::size_t>(i)]));
    auto [it, fresh] = oracle.try_emplace(nodes[static_cast<std::size_t>(i)].key, i);
    EXPECT_EQ(got->payload, it->second);  // duplicates return the stored node
    (void)fresh;
  }
  EXPECT_EQ(x->count(t), static_cast<std::int64_t>(oracle.size()));
  auto it = oracle.begin();
  for (auto* n = static_cast<Node*>(x->first(t)); n != nullptr;
       n = static_cast<Node*>(x->next(t, n)), ++it) {
    ASSERT_NE(it, oracle.end());
    EXPECT_EQ(n->key, it->first);
  }
  EXPECT_EQ(it, oracle.end());
  auto rit = oracle.rbegin();
  for (auto* n = static_cast<Node*>(x->last(t)); n != nullptr;
       n = static_cast<Node*>(x->prev(t, n)), ++rit) {
    EXPECT_EQ(n->key, rit->first);
  }
  double absent = 1000;
  EXPECT_EQ(x->find(t, &absent), nullptr);
  x->destroy(t);
}

// Ascending inserts (the sorted-array form), then keys out of order (the map form): every
// operation agrees with std::map before and after the change of form.
TEST(OrderedTree, AscendingInsertsThenOutOfOrderAgreeWithStdMap) {
  const host::TreeExtension* x = OrderedTreeExtension();
  host::Tree* t = x->create(1, 16, 8, 0);
  std::vector<Node> nodes(600);
  std::map<double, int> oracle;
  // Compares the count, both walk directions and payloads, then looks up -1 to 700 in half steps:
  // whole numbers present are hits, and halves or values out of range must give null.
  auto check = [&]() {
    ASSERT_EQ(x->count(t), static_cast<std::int64_t>(oracle.size()));
    auto it = oracle.begin();
    for (auto* n = static_cast<Node*>(x->first(t)); n != nullptr;
         n = static_cast<Node*>(x->next(t, n)), ++it) {
      ASSERT_NE(it, oracle.end());
      EXPECT_EQ(n->key, it->first);
      EXPECT_EQ(n->payload, it->second);
    }
    EXPECT_EQ(it, oracle.end());
    auto rit = oracle.rbegin();
    for (auto* n = static_cast<Node*>(x->last(t)); n != nullptr;
         n = static_cast<Node*>(x->prev(t, n)), ++rit) {
      EXPECT_EQ(n->key, rit->first);
    }
    EXPECT_EQ(rit, oracle.rend());
    for (double k = -1; k <= 700; k += 0.5) {
      auto* n = static_cast<Node*>(x->find(t, &k));
      auto f = oracle.find(k);
      if (f == oracle.end()) {
        EXPECT_EQ(n, nullptr) << k;
      } else {
        ASSERT_NE(n, nullptr) << k;
        EXPECT_EQ(n->payload, f->second);
      }
    }
    // A step from a node that is not the last one returned looks its key up again.
    if (oracle.size() > 3) {
      // Steps from a node fetched by find rather than from the node the last walk returned.
      auto* mid = static_cast<Node*>(x->find(t, &std::next(oracle.begin(), 2)->first));
      auto* after = static_cast<Node*>(x->next(t, mid));
      EXPECT_EQ(after->key, std::next(oracle.begin(), 3)->first);
    }
  };
  for (int i = 0; i < 300; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    // Keys 0, 2, …, 598 arrive in ascending order, and each insert returns the new node itself.
    n.key = 2.0 * i;
    n.payload = i;
    EXPECT_EQ(x->insert(t, &n), &n);
    oracle.emplace(n.key, i);
  }
  // A repeated key returns the stored node in either form.
  Node again{};
  // Key 20 was stored with payload 10 (2 × 10), so insert returns that stored node and not again.
  again.key = 20;
  EXPECT_EQ(static_cast<Node*>(x->insert(t, &again))->payload, 10);
  check();
  for (int i = 300; i < 600; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    // i = 300 gives 599 and i = 599 gives 1: odd keys in falling order, so none meets an even key
    // already stored.
    n.key = 2.0 * (599 - i) + 1;  // odd keys, descending: out of order
    n.payload = i;
    x->insert(t, &n);
    oracle.emplace(n.key, i);
  }
  EXPECT_EQ(static_cast<Node*>(x->insert(t, &again))->payload, 10);
  check();
  x->destroy(t);
}

TEST(HostRuntime, MacrosOptionsTitles) {
  HostRuntime rt;
  rt.MakeCurrent();
  host::Install(&rt.ops());
  const auto& ops = host::Ops();
  // The lengths passed, 9 and 7, are the lengths of the names. The macro is set as SysRandom and
  // read as SYSRANDOM, its text is read as a number, and a missing macro returns a negative code.
  ops.macroSet("SysRandom", 9, "12345");
  double v = 0;
  EXPECT_EQ(ops.macroGetNumber("SYSRANDOM", 9, &v), 0);
  EXPECT_EQ(v, 12345);
  EXPECT_LT(ops.macroGetNumber("nothere", 7, &v), 0);
  rt.options().validVarName = 1;
  EXPECT_EQ(ops.optionInt("validvarname"), 1);
  ops.titleSet(1, "A");
  ops.titleSet(2, "B");
  // Setting title 1 again clears title 2, so title 2 reads back empty.
  ops.titleSet(1, "C");  // resets the lines below
  std::string t;
  ops.titleGet(2, &t);
  EXPECT_EQ(t, "");
  host::Install(nullptr);
}

TEST(HostRuntime, ExitStepThrows) {
  HostRuntime rt;
  rt.MakeCurrent();
  host::Install(&rt.ops());
  try {
    // xexit does not return: it throws host::HostExit carrying the code it was given.
    host::xexit(2000);
    FAIL();
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 2000);
  }
  host::Install(nullptr);
}

// A fake /proc and /sys/fs/cgroup per case: the process's cgroup lines and the limit files.
struct CgroupCase {
  const char* label;
  std::string selfCgroup;                            // content of <proc>/self/cgroup
  std::vector<std::pair<std::string, std::string>> files;  // path under the cgroup root, content
  std::int64_t limit;                                // expected bytes, -1 none
};

class CgroupLimits : public ::testing::TestWithParam<CgroupCase> {};

// Builds a fake proc tree and cgroup root under a temporary directory; CgroupMemoryLimit reads
// <proc>/self/cgroup and then the limit files under the cgroup root for the paths listed there.
TEST_P(CgroupLimits, ReadsTheProcessCgroup) {
  const CgroupCase& c = GetParam();
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("kav-cgroup-test-" + std::to_string(::getpid()) + "-" + c.label);
  // The case label is part of the directory name, so the cases never share files; removing the
  // directory first clears what an earlier run left behind.
  fs::remove_all(root);
  fs::create_directories(root / "proc/self");
  std::ofstream(root / "proc/self/cgroup") << c.selfCgroup;
  for (const auto& [path, content] : c.files) {
    const fs::path f = root / "cg" / path;
    fs::create_directories(f.parent_path());
    std::ofstream(f) << content;
  }
  EXPECT_EQ(CgroupMemoryLimit((root / "proc").string(), (root / "cg").string()), c.limit);
  fs::remove_all(root);
}

// The memory line puts the process in /jobs/j1, so the v1 limit is read from
// memory/jobs/j1/memory.limit_in_bytes; the 0:: line points v2 at the root, which has no
// memory.max in these cases.
const std::string kV1Lines = "5:pids:/\n4:memory:/jobs/j1\n1:cpu,cpuacct:/\n0::/\n";

// Each expected value spells out a rule: "max", text that does not parse, a missing file or a
// missing line give -1; a shared "cpu,memory" line and a trailing slash still find the file; with
// both versions present the smaller limit wins.
INSTANTIATE_TEST_SUITE_P(
    MemoryLimit, CgroupLimits,
    ::testing::Values(
        CgroupCase{"v1_limited", kV1Lines, {{"memory/jobs/j1/memory.limit_in_bytes", "2147483648\n"}}, 2147483648},
        CgroupCase{"v1_unlimited", kV1Lines,
                   {{"memory/jobs/j1/memory.limit_in_bytes", "9223372036854771712\n"}}, -1},
        CgroupCase{"v1_just_below_huge", kV1Lines,
                   {{"memory/jobs/j1/memory.limit_in_bytes", "4611686018427387903\n"}}, 4611686018427387903},
        CgroupCase{"v1_shared_hierarchy", "3:cpu,memory:/a/\n",
                   {{"memory/a/memory.limit_in_bytes", "1048576"}}, 1048576},
        CgroupCase{"v1_root", "4:memory:/\n", {{"memory/memory.limit_in_bytes", "500000000\n"}}, 500000000},
        CgroupCase{"v1_file_missing", kV1Lines, {}, -1},
        CgroupCase{"v2_limited", "0::/user.slice/job\n", {{"user.slice/job/memory.max", "1073741824\n"}},
                   1073741824},
        CgroupCase{"v2_max", "0::/user.slice/job\n", {{"user.slice/job/memory.max", "max\n"}}, -1},
        CgroupCase{"v2_root", "0::/\n", {{"memory.max", "3000000000\n"}}, 3000000000},
        CgroupCase{"v2_garbage", "0::/j\n", {{"j/memory.max", "12abc\n"}}, -1},
        CgroupCase{"hybrid_smaller_wins", "4:memory:/j\n0::/j\n",
                   {{"memory/j/memory.limit_in_bytes", "8000000000"}, {"j/memory.max", "4000000000"}},
                   4000000000},
        CgroupCase{"none", "", {}, -1},
        CgroupCase{"malformed_lines", "garbage\n7:memory\n0::relative\n", {}, -1}),
    [](const ::testing::TestParamInfo<CgroupCase>& p) { return std::string(p.param.label); });

// Without a readable self/cgroup file there is no limit at all, reported as -1.
TEST(MemoryLimit, NoProcFileMeansNoLimit) {
  EXPECT_EQ(CgroupMemoryLimit("/nonexistent-kav-proc", "/nonexistent-kav-cgroup"), -1);
}

// The default is half the smaller known memory: min(24 GB, 2 GB) / 2 = 1024 MB; 1 MB / 2 is raised
// to 1; with neither known the result is kMaxMemLimitMb, which also caps half of 2^62 bytes.
TEST(MemoryLimit, DefaultIsHalfTheSmallerMemory) {
  const std::int64_t gb = std::int64_t{1} << 30;
  EXPECT_EQ(MemLimitMbFor(24 * gb, 2 * gb), 1024);     // a 2 GB cgroup on a large machine
  EXPECT_EQ(MemLimitMbFor(4 * gb, -1), 2048);          // no cgroup limit: half the machine
  EXPECT_EQ(MemLimitMbFor(4 * gb, 64 * gb), 2048);     // a cgroup above physical memory
  EXPECT_EQ(MemLimitMbFor(-1, 2 * gb), 1024);          // physical memory unknown
  EXPECT_EQ(MemLimitMbFor(24 * gb, 1 << 20), 1);       // at least 1
  EXPECT_EQ(MemLimitMbFor(-1, -1), kMaxMemLimitMb);
  EXPECT_EQ(MemLimitMbFor(std::int64_t{1} << 62, -1), kMaxMemLimitMb);
  EXPECT_GE(DefaultMemLimitMb(), kMinMemLimitMb);
}

// Before it is set, the MEMLIMIT option reports the default; after memLimitMb = 64, both optionInt
// and MemLimitMb report 64, and the option name ignores case.
TEST(MemoryLimit, OptionIsTheSetValueElseTheDefault) {
  HostRuntime rt;
  rt.MakeCurrent();
  host::Install(&rt.ops());
  EXPECT_EQ(host::Ops().optionInt("MEMLIMIT"), DefaultMemLimitMb());
  rt.options().memLimitMb = 64;
  EXPECT_EQ(host::Ops().optionInt("memlimit"), 64);
  EXPECT_EQ(rt.MemLimitMb(), 64);
  host::Install(nullptr);
}

}  // namespace
}  // namespace kav::runtime
