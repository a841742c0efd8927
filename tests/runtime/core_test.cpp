// Host runtime core: message formatting, pools, ordered trees, macro variables, titles.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "runtime/host_runtime.h"
#include "runtime/message_catalog.h"
#include "runtime/ordered_tree.h"

namespace kav::runtime {
namespace {

TEST(MessageCatalog, SubstitutesArgumentsAndShowsId) {
  HostRuntime rt;
  rt.MakeCurrent();
  host::Install(&rt.ops());
  host::xpmlog(1054, 210, std::string_view("Cox 1"));
  host::xpmlog(9999, 1, 3, 2.5);  // unknown message still readable
  ASSERT_EQ(rt.log().Entries().size(), 2u);
  const auto& e = rt.log().Entries()[0];
  EXPECT_EQ(e.severity, Severity::Warning);
  EXPECT_EQ(FormatLogLine(e),
            "WARNING: (1054-210) The effects of the ROC statement Cox 1 are not all in the "
            "model; the statement is ignored.");
  EXPECT_EQ(rt.log().Entries()[1].text, "Message 9999-1 3 2.5");
  host::Install(nullptr);
}

TEST(MessageCatalog, FindsEveryCatalog) {
  for (auto [c, n] : std::vector<std::pair<int, int>>{{2, 1}, {505, 72}, {1054, 100},
                                                       {1054, 221}, {1054, 390}}) {
    EXPECT_NE(FindMessage(c, n), nullptr) << c << "-" << n;
  }
  EXPECT_EQ(FindMessage(1054, 99999), nullptr);
}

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

struct Node {
  char pad[16];
  double key;
  int payload;
};

TEST(OrderedTree, AgreesWithStdMapOnRandomKeys) {
  const host::TreeExtension* x = OrderedTreeExtension();
  host::Tree* t = x->create(1, 16, 8, 0);
  std::vector<Node> nodes(2000);
  std::map<double, int> oracle;
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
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
      auto* mid = static_cast<Node*>(x->find(t, &std::next(oracle.begin(), 2)->first));
      auto* after = static_cast<Node*>(x->next(t, mid));
      EXPECT_EQ(after->key, std::next(oracle.begin(), 3)->first);
    }
  };
  for (int i = 0; i < 300; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
    n.key = 2.0 * i;
    n.payload = i;
    EXPECT_EQ(x->insert(t, &n), &n);
    oracle.emplace(n.key, i);
  }
  // A repeated key returns the stored node in either form.
  Node again{};
  again.key = 20;
  EXPECT_EQ(static_cast<Node*>(x->insert(t, &again))->payload, 10);
  check();
  for (int i = 300; i < 600; ++i) {
    Node& n = nodes[static_cast<std::size_t>(i)];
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
  ops.macroSet("SysRandom", 9, "12345");
  double v = 0;
  EXPECT_EQ(ops.macroGetNumber("SYSRANDOM", 9, &v), 0);
  EXPECT_EQ(v, 12345);
  EXPECT_LT(ops.macroGetNumber("nothere", 7, &v), 0);
  rt.options().validVarName = 1;
  EXPECT_EQ(ops.optionInt("validvarname"), 1);
  ops.titleSet(1, "A");
  ops.titleSet(2, "B");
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
    host::xexit(2000);
    FAIL();
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 2000);
  }
  host::Install(nullptr);
}

}  // namespace
}  // namespace kav::runtime
