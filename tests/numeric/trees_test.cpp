// Tests of the intrusive search trees against std::map on long random operation sequences,
// with the AVL and thread invariants checked along the way, and the pinned edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "numeric/trees.h"

namespace kav {
namespace {

// ---------------------------------------------------------------------------------------------
// Threaded AVL.

struct IntRec {
  // The links come first, so a record's address is its node's address: the checks cast tree
  // pointers straight to ZavlNode* and compare them with record pointers.
  ZavlNode links;
  std::int32_t pad;
  std::int32_t key;
  int id;
};
constexpr int kIntKey = offsetof(IntRec, key);

struct StrRec {
  ZavlNode links;
  char key[3];
  int id;
};
constexpr int kStrKey = offsetof(StrRec, key);

// Bit 0 of a link word marks a thread to the in-order neighbour instead of a child; Target clears
// that bit to recover the pointer.
bool Thread(std::uintptr_t l) { return (l & 1U) != 0; }
ZavlNode* Target(std::uintptr_t l) { return reinterpret_cast<ZavlNode*>(l & ~std::uintptr_t{1}); }

// Height of the subtree, checking balances, and collecting the in-order sequence by child links.
int CheckAvl(ZavlNode* n, std::vector<ZavlNode*>* order) {
  // Only untagged links are followed, so the recursion never loops back through a thread. A thread
  // counts as an empty subtree of height 0, and balance must equal right height minus left.
  int hl = 0, hr = 0;
  if (!Thread(n->link[0])) hl = CheckAvl(Target(n->link[0]), order);
  order->push_back(n);
  if (!Thread(n->link[1])) hr = CheckAvl(Target(n->link[1]), order);
  EXPECT_EQ(n->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

// Balances and heights, the threads (every thread names the in-order neighbour, the ends are 1),
// and the threaded walk all agree.
void CheckThreadedTree(void* root) {
  std::vector<ZavlNode*> order;
  if (root != nullptr) CheckAvl(static_cast<ZavlNode*>(root), &order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    ZavlNode* n = order[i];
    // Left threads must name the predecessor and right threads the successor, with null at the two
    // ends of the order.
    if (Thread(n->link[0])) {
      EXPECT_EQ(Target(n->link[0]), i == 0 ? nullptr : order[i - 1]);
    }
    if (Thread(n->link[1])) {
      EXPECT_EQ(Target(n->link[1]), i + 1 == order.size() ? nullptr : order[i + 1]);
    }
  }
  std::size_t i = 0;
  // The walk follows threads, independently of the recursion; the bound check stops a walk that
  // runs past the last node.
  for (void* p = zavl_first_node(root); p != nullptr; p = zavl_next_node(p), ++i) {
    ASSERT_LT(i, order.size());
    EXPECT_EQ(p, order[i]);
  }
  EXPECT_EQ(i, order.size());
}

TEST(ThreadedAvl, IntegerKeysAgreeWithStdMap) {
  constexpr int kOps = 100000, kRange = 3000;
  // The pool is sized once, so record addresses stay fixed while the tree links to them, and each
  // operation gets its own record.
  std::vector<IntRec> pool(kOps);
  std::map<std::int32_t, IntRec*> ref;
  void* root = nullptr;
  std::mt19937 gen(42);
  // Operations split into 40% inserts, 30% removals and 30% finds; 100000 of them over 6001 keys
  // make duplicates and misses both frequent.
  std::uniform_int_distribution<int> op(0, 9), key(-kRange, kRange);
  for (int i = 0; i < kOps; ++i) {
    const std::int32_t k = key(gen);
    const int o = op(gen);
    if (o < 4) {
      IntRec* r = &pool[static_cast<std::size_t>(i)];
      r->key = k;
      r->id = i;
      // On a duplicate key the stored record comes back and r is not linked, matching
      // std::map::emplace, which keeps its existing value.
      void* got = zavl_add_int(&root, r, kIntKey);
      auto [it, inserted] = ref.emplace(k, r);
      ASSERT_EQ(got, it->second);  // the new record, or the stored one for a duplicate
      if (!inserted) {
        EXPECT_NE(got, r);
      }
    } else if (o < 7) {
      // Removal takes a pointer to a bare key, not a record, and returns the unlinked record or
      // null.
      void* got = zavl_rem_int(&root, &k, kIntKey);
      auto it = ref.find(k);
      if (it == ref.end()) {
        ASSERT_EQ(got, nullptr);
      } else {
        ASSERT_EQ(got, it->second);
        ref.erase(it);
      }
    } else {
      auto it = ref.find(k);
      ASSERT_EQ(zavl_find_int(root, &k, kIntKey), it == ref.end() ? nullptr : it->second);
    }
    // A full check costs O(n), so it runs every 10000 operations and once at the end.
    if (i % 10000 == 0) CheckThreadedTree(root);
  }
  CheckThreadedTree(root);
  auto it = ref.begin();
  for (void* p = zavl_first_node(root); p != nullptr; p = zavl_next_node(p), ++it) {
    ASSERT_NE(it, ref.end());
    EXPECT_EQ(p, it->second);
  }
  EXPECT_EQ(it, ref.end());
}

TEST(ThreadedAvl, ByteKeysAgreeWithStdMap) {
  constexpr int kOps = 100000;
  std::vector<StrRec> pool(kOps);
  std::map<std::string, StrRec*> ref;
  void* root = nullptr;
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> op(0, 9), byte(0, 20);
  for (int i = 0; i < kOps; ++i) {
    char k[3];
    // Each byte is one of 21 multiples of 12 up to 240, giving 9261 possible keys.
    for (char& c : k) c = static_cast<char>(byte(gen) * 12);  // includes bytes above 127
    const std::string ks(k, 3);
    const int o = op(gen);
    if (o < 5) {
      StrRec* r = &pool[static_cast<std::size_t>(i)];
      std::memcpy(r->key, k, 3);
      // The two insert variants alternate on one tree, so both must keep the same order; finds are
      // checked with both variants as well.
      void* got = (i & 1) ? zavl_add_chra(&root, r, kStrKey, 3) : zavl_add_tchra(&root, r, kStrKey, 3);
      auto [it, inserted] = ref.emplace(ks, r);
      ASSERT_EQ(got, it->second);
    } else if (o < 7) {
      void* got = zavl_rem_chra(&root, k, kStrKey, 3);
      auto it = ref.find(ks);
      ASSERT_EQ(got, it == ref.end() ? nullptr : it->second);
      if (it != ref.end()) ref.erase(it);
    } else {
      auto it = ref.find(ks);
      void* want = it == ref.end() ? nullptr : it->second;
      ASSERT_EQ(zavl_find_chra(root, k, kStrKey, 3), want);
      ASSERT_EQ(zavl_find_tchra(root, k, kStrKey, 3), want);
    }
  }
  CheckThreadedTree(root);
  // std::string orders by char, which is signed here; memcmp order is unsigned.
  std::map<std::string, StrRec*, bool (*)(const std::string&, const std::string&)> unsignedRef(
      [](const std::string& a, const std::string& b) { return std::memcmp(a.data(), b.data(), 3) < 0; });
  // Copying into the memcmp-ordered map gives the order the walk must follow.
  unsignedRef.insert(ref.begin(), ref.end());
  auto it = unsignedRef.begin();
  for (void* p = zavl_first_node(root); p != nullptr; p = zavl_next_node(p), ++it) {
    ASSERT_NE(it, unsignedRef.end());
    EXPECT_EQ(p, it->second);
  }
  EXPECT_EQ(it, unsignedRef.end());
}

TEST(ThreadedAvl, EdgeCases) {
  void* root = nullptr;
  EXPECT_EQ(zavl_first_node(root), nullptr);
  IntRec a{}, b{};
  a.key = b.key = 5;
  EXPECT_EQ(zavl_add_int(&root, &a, kIntKey), &a);
  // The duplicate returns the stored record and leaves b out, so a stays the only node.
  EXPECT_EQ(zavl_add_int(&root, &b, kIntKey), &a);  // duplicate: the stored record
  EXPECT_EQ(zavl_next_node(&a), nullptr);
  const std::int32_t absent = 6, present = 5;
  EXPECT_EQ(zavl_rem_int(&root, &absent, kIntKey), nullptr);
  EXPECT_EQ(zavl_rem_int(&root, &present, kIntKey), &a);
  // Removing the last node must set the root back to null, and a later removal then finds nothing.
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(zavl_rem_int(&root, &present, kIntKey), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Unthreaded AVL.

struct TupleRec {
  ZtreNode links;
  std::int32_t key[3];
};
// The whole three-int tuple, 12 bytes, is the key length passed to each call.
constexpr int kTupleKey = offsetof(TupleRec, key);

int CheckTre(ZtreNode* n) {
  if (n == nullptr) return 0;
  const int hl = CheckTre(n->link[0]), hr = CheckTre(n->link[1]);
  EXPECT_EQ(n->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

TEST(UnthreadedAvl, TupleKeysAgreeWithStdMapAndWalkInOrder) {
  constexpr int kOps = 100000;
  std::vector<TupleRec> pool(kOps);
  std::map<std::vector<std::int32_t>, TupleRec*> ref;
  void* root = nullptr;
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> op(0, 1), part(-6, 6);
  for (int i = 0; i < kOps; ++i) {
    TupleRec* r = &pool[static_cast<std::size_t>(i)];
    // Parts run from -6e8 to 6e8, within int32, and the negatives need a signed element comparison
    // to match the map's lexicographic order. 13 values per part give 2197 tuples, so duplicates
    // are common.
    for (auto& v : r->key) v = part(gen) * 100000000;  // signed, far apart
    const std::vector<std::int32_t> k(r->key, r->key + 3);
    if (op(gen) == 0) {
      void* got = ztrebdf(&root, r, 12, kTupleKey, Compare);
      auto [it, inserted] = ref.emplace(k, r);
      ASSERT_EQ(got, it->second);
    } else {
      auto it = ref.find(k);
      // The find uses r itself as the probe: its key is read at kTupleKey, and r is not linked.
      ASSERT_EQ(ztrefdf(root, r, 12, kTupleKey, Compare), it == ref.end() ? nullptr : it->second);
    }
  }
  CheckTre(static_cast<ZtreNode*>(root));
  // The root node is snapshotted because a walk changes nodes while it runs and must put them
  // back.
  const ZtreNode before = *static_cast<ZtreNode*>(root);
  for (int pass = 0; pass < 2; ++pass) {
    auto it = ref.begin();
    // Each ztreord call on the root returns the next record in ascending key order, and null after
    // the last. The walk's position lives in the tree, so the second pass shows that a finished
    // walk can start again.
    for (void* p = ztreord(root); p != nullptr; p = ztreord(root), ++it) {
      ASSERT_NE(it, ref.end());
      ASSERT_EQ(p, it->second);
    }
    EXPECT_EQ(it, ref.end());
    const ZtreNode after = *static_cast<ZtreNode*>(root);
    EXPECT_EQ(after.link[0], before.link[0]);
    EXPECT_EQ(after.link[1], before.link[1]);
    EXPECT_EQ(after.balance, before.balance);
  }
  // A walk ended early restores the root as well.
  ASSERT_NE(ztreord(root), nullptr);
  ASSERT_NE(ztreord(root), nullptr);
  // ztreofx ends the walk after two records and restores the root without stepping to null.
  ztreofx(root);
  EXPECT_EQ(static_cast<ZtreNode*>(root)->link[0], before.link[0]);
  EXPECT_EQ(static_cast<ZtreNode*>(root)->balance, before.balance);
}

struct DoubleRec {
  ZtreNode links;
  double key;
  char text[4];
};

// With no comparator, a key length of 0 orders the doubles numerically and a length of 3 orders
// the text bytes as memcmp does.
TEST(UnthreadedAvl, DefaultComparisons) {
  std::vector<DoubleRec> recs(200);
  void* byValue = nullptr;
  void* byText = nullptr;
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> pick(0, 60);
  std::map<double, DoubleRec*> numeric;
  for (auto& r : recs) {
    // Keys take 61 values in steps of 0.5 over 200 records, so many duplicates arrive; the map
    // keeps the first, just as the tree returns the stored record.
    r.key = (pick(gen) - 30) * 0.5;
    std::snprintf(r.text, sizeof r.text, "%03d", pick(gen));
    auto [it, inserted] = numeric.emplace(r.key, &r);
    EXPECT_EQ(ztrebdf(&byValue, &r, 0, offsetof(DoubleRec, key), nullptr), it->second);
  }
  auto it = numeric.begin();
  for (void* p = ztreord(byValue); p != nullptr; p = ztreord(byValue), ++it) EXPECT_EQ(p, it->second);
  EXPECT_EQ(it, numeric.end());
  // memcmp keys, in separate records so the links are not shared.
  std::vector<DoubleRec> recs2 = recs;
  std::map<std::string, DoubleRec*> text;
  for (auto& r : recs2) {
    auto [t, inserted] = text.emplace(std::string(r.text, 3), &r);
    EXPECT_EQ(ztrebdf(&byText, &r, 3, offsetof(DoubleRec, text), nullptr), t->second);
  }
  auto t = text.begin();
  for (void* p = ztreord(byText); p != nullptr; p = ztreord(byText), ++t) EXPECT_EQ(p, t->second);
  EXPECT_EQ(t, text.end());
}

TEST(UnthreadedAvl, EdgeCases) {
  EXPECT_EQ(ztreord(nullptr), nullptr);
  TupleRec a{}, b{};
  a.key[0] = b.key[0] = 1;
  a.key[2] = -1;
  b.key[2] = 1;
  EXPECT_EQ(Compare(&a, &b, 12, kTupleKey), -1);  // differ only in the last, signed
  EXPECT_EQ(Compare(&b, &a, 12, kTupleKey), 1);
  EXPECT_EQ(Compare(&a, &a, 12, kTupleKey), 0);
  void* root = nullptr;
  EXPECT_EQ(ztrebdf(&root, &a, 12, kTupleKey, Compare), &a);
  TupleRec dup = a;
  // The duplicate gives back a and leaves a's links null.
  EXPECT_EQ(ztrebdf(&root, &dup, 12, kTupleKey, Compare), &a);
  EXPECT_EQ(a.links.link[0], nullptr);
  EXPECT_EQ(a.links.link[1], nullptr);
  // A single-record walk returns the root record once, then restores it.
  EXPECT_EQ(ztreord(root), &a);
  // While the walk is under way the root's balance field holds 17 here rather than its balance.
  // Only the call that returns null puts 0 back, which is why a walk must run to null or be closed
  // by ztreofx.
  EXPECT_EQ(a.links.balance, 17);
  EXPECT_EQ(ztreord(root), nullptr);
  EXPECT_EQ(a.links.balance, 0);
  EXPECT_EQ(a.links.link[0], nullptr);
}

}  // namespace
}  // namespace kav
