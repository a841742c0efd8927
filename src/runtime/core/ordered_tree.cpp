// Ordered trees over std::map. A neighbour step looks the node's own key up again, which keeps
// the extension stateless between calls (the caller may hold any node as a cursor).
#include "runtime/core/ordered_tree.h"

#include <cstring>
#include <map>
#include <string>

namespace kav::host {
// Each tree fills only the map that matches keyKind. The maps hold pointers to nodes, never the
// nodes themselves.
struct Tree {
  std::int32_t keyKind;
  std::int32_t keyOffset;
  std::int32_t keyLen;
  std::map<double, void*> byNumber;
  std::map<std::string, void*> byText;
};
}  // namespace kav::host

namespace kav::runtime {
namespace {

using host::Tree;

// Copies the eight bytes at keyOffset with memcpy, so the node does not need to align the double.
double NumKey(const Tree* t, const void* node) {
  double v;
  std::memcpy(&v, static_cast<const char*>(node) + t->keyOffset, sizeof v);
  return v;
}
// The key is the bytes at keyOffset up to keyLen or the first zero byte. With keyLen 8, the bytes
// "ab\0..." give "ab".
std::string TextKey(const Tree* t, const void* node) {
  const char* p = static_cast<const char*>(node) + t->keyOffset;
  return std::string(p, strnlen(p, static_cast<std::size_t>(t->keyLen)));
}

// A keyLen of zero or below becomes 8; the fourth argument is ignored.
Tree* Create(std::int32_t keyKind, std::int32_t keyOffset, std::int32_t keyLen, std::int32_t) {
  auto* t = new Tree;
  t->keyKind = keyKind;
  t->keyOffset = keyOffset;
  t->keyLen = keyLen <= 0 ? 8 : keyLen;
  return t;
}

// On a duplicate key the node already stored is kept and returned, so a result different from node
// means a clash.
void* Insert(Tree* t, void* node) {
  if (t->keyKind == host::kTreeTextKey) return t->byText.try_emplace(TextKey(t, node), node).first->second;
  const double key = NumKey(t, node);
  auto& m = t->byNumber;
  // A key above the largest goes at the end without a search (data sorted beforehand).
  if (!m.empty() && m.rbegin()->first < key) return m.emplace_hint(m.end(), key, node)->second;
  return m.try_emplace(key, node).first->second;
}

// Here key points at the key itself, not at a node, so keyOffset is not added.
void* Find(Tree* t, const void* key) {
  if (t->keyKind == host::kTreeTextKey) {
    const char* p = static_cast<const char*>(key);
    auto it = t->byText.find(std::string(p, strnlen(p, static_cast<std::size_t>(t->keyLen))));
    return it == t->byText.end() ? nullptr : it->second;
  }
  double v;
  std::memcpy(&v, key, sizeof v);
  auto it = t->byNumber.find(v);
  return it == t->byNumber.end() ? nullptr : it->second;
}

template <typename M>
void* Value(const M& m, typename M::const_iterator it) {
  return it == m.end() ? nullptr : it->second;
}

void* First(Tree* t) {
  return t->keyKind == host::kTreeTextKey ? Value(t->byText, t->byText.cbegin())
                         : Value(t->byNumber, t->byNumber.cbegin());
}
void* Last(Tree* t) {
  if (t->keyKind == host::kTreeTextKey) return t->byText.empty() ? nullptr : t->byText.rbegin()->second;
  return t->byNumber.empty() ? nullptr : t->byNumber.rbegin()->second;
}
// Gives the smallest key strictly above this node's key, so the node need not be in the tree. Null
// after the last.
void* Next(Tree* t, const void* node) {
  if (t->keyKind == host::kTreeTextKey) return Value(t->byText, t->byText.upper_bound(TextKey(t, node)));
  return Value(t->byNumber, t->byNumber.upper_bound(NumKey(t, node)));
}
// lower_bound finds the first key not below the node's, and one step back gives the largest
// smaller key: with keys 1, 3, 5 and node key 3 it yields the node at 1.
void* Prev(Tree* t, const void* node) {
  if (t->keyKind == host::kTreeTextKey) {
    auto it = t->byText.lower_bound(TextKey(t, node));
    return it == t->byText.begin() ? nullptr : std::prev(it)->second;
  }
  auto it = t->byNumber.lower_bound(NumKey(t, node));
  return it == t->byNumber.begin() ? nullptr : std::prev(it)->second;
}
std::int64_t Count(Tree* t) {
  return static_cast<std::int64_t>(t->keyKind == host::kTreeTextKey ? t->byText.size() : t->byNumber.size());
}
// Frees only the tree; the caller still owns the nodes.
void Destroy(Tree* t) { delete t; }

// Aggregate initialisation follows the field order of TreeExtension, so these entries must keep
// that order.
const host::TreeExtension kExtension = {Create, Insert, Find, First, Next, Last, Prev, Count,
                                        Destroy};
}  // namespace

const host::TreeExtension* OrderedTreeExtension() { return &kExtension; }

}  // namespace kav::runtime
