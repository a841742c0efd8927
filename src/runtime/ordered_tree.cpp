// Ordered trees. Numeric keys inserted in ascending order (how the data pass builds its value
// and time trees from sorted data) live in a sorted array: an append per insert, 16 bytes per
// node, binary search for a look-up. The first key out of order moves them into a std::map.
// Text keys always use a std::map. A neighbour step looks the node's own key up again, so the
// caller may hold any node as a cursor; the tree remembers the position of the last node it
// returned, so that an in-order walk costs O(1) a step.
#include "runtime/ordered_tree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kav::host {
struct Tree {
  std::int32_t keyKind;
  std::int32_t keyOffset;
  std::int32_t keyLen;
  bool inMap = false;                           // numeric keys: the map holds them
  std::vector<std::pair<double, void*>> run;    // numeric keys while they come in order
  std::size_t runAt = 0;                        // run: position of the last node returned
  std::map<double, void*> byNumber;
  std::map<double, void*>::iterator lastNumber = byNumber.end();  // map: last node returned
  std::map<std::string, void*> byText;
};
}  // namespace kav::host

namespace kav::runtime {
namespace {

using host::Tree;

double NumKey(const Tree* t, const void* node) {
  double v;
  std::memcpy(&v, static_cast<const char*>(node) + t->keyOffset, sizeof v);
  return v;
}
std::string TextKey(const Tree* t, const void* node) {
  const char* p = static_cast<const char*>(node) + t->keyOffset;
  return std::string(p, strnlen(p, static_cast<std::size_t>(t->keyLen)));
}

bool KeyLess(const std::pair<double, void*>& e, double key) { return e.first < key; }
bool LessKey(double key, const std::pair<double, void*>& e) { return key < e.first; }

Tree* Create(std::int32_t keyKind, std::int32_t keyOffset, std::int32_t keyLen, std::int32_t) {
  auto* t = new Tree;
  t->keyKind = keyKind;
  t->keyOffset = keyOffset;
  t->keyLen = keyLen <= 0 ? 8 : keyLen;
  return t;
}

void* Insert(Tree* t, void* node) {
  if (t->keyKind == 2) return t->byText.try_emplace(TextKey(t, node), node).first->second;
  const double key = NumKey(t, node);
  if (!t->inMap) {
    auto& run = t->run;
    if (run.empty() || run.back().first < key) {
      run.emplace_back(key, node);
      return node;
    }
    auto it = std::lower_bound(run.begin(), run.end(), key, KeyLess);
    if (it != run.end() && it->first == key) return it->second;
    // Out of order: from now on the map keeps the keys.
    for (const auto& e : run) t->byNumber.emplace_hint(t->byNumber.end(), e.first, e.second);
    std::vector<std::pair<double, void*>>().swap(run);
    t->inMap = true;
  }
  return t->byNumber.try_emplace(key, node).first->second;
}

void* Find(Tree* t, const void* key) {
  if (t->keyKind == 2) {
    const char* p = static_cast<const char*>(key);
    auto it = t->byText.find(std::string(p, strnlen(p, static_cast<std::size_t>(t->keyLen))));
    return it == t->byText.end() ? nullptr : it->second;
  }
  double v;
  std::memcpy(&v, key, sizeof v);
  if (!t->inMap) {
    auto it = std::lower_bound(t->run.begin(), t->run.end(), v, KeyLess);
    return it != t->run.end() && it->first == v ? it->second : nullptr;
  }
  auto it = t->byNumber.find(v);
  return it == t->byNumber.end() ? nullptr : it->second;
}

template <typename M>
void* Value(const M& m, typename M::const_iterator it) {
  return it == m.end() ? nullptr : it->second;
}

void* RunAt(Tree* t, std::size_t i) {
  t->runAt = i;
  return i < t->run.size() ? t->run[i].second : nullptr;
}

void* First(Tree* t) {
  if (t->keyKind == 2) return Value(t->byText, t->byText.cbegin());
  if (!t->inMap) return RunAt(t, 0);
  t->lastNumber = t->byNumber.begin();
  return t->lastNumber == t->byNumber.end() ? nullptr : t->lastNumber->second;
}
void* Last(Tree* t) {
  if (t->keyKind == 2) return t->byText.empty() ? nullptr : t->byText.rbegin()->second;
  if (!t->inMap) return t->run.empty() ? nullptr : RunAt(t, t->run.size() - 1);
  return t->byNumber.empty() ? nullptr : t->byNumber.rbegin()->second;
}
void* Next(Tree* t, const void* node) {
  if (t->keyKind == 2) return Value(t->byText, t->byText.upper_bound(TextKey(t, node)));
  const double key = NumKey(t, node);
  if (!t->inMap) {
    const auto& run = t->run;
    if (t->runAt < run.size() && run[t->runAt].second == node && run[t->runAt].first == key) {
      return RunAt(t, t->runAt + 1);
    }
    return RunAt(t, static_cast<std::size_t>(
                        std::upper_bound(run.begin(), run.end(), key, LessKey) - run.begin()));
  }
  auto& m = t->byNumber;
  auto& at = t->lastNumber;
  if (at != m.end() && at->second == node && at->first == key) {
    ++at;
  } else {
    at = m.upper_bound(key);
  }
  return at == m.end() ? nullptr : at->second;
}
void* Prev(Tree* t, const void* node) {
  if (t->keyKind == 2) {
    auto it = t->byText.lower_bound(TextKey(t, node));
    return it == t->byText.begin() ? nullptr : std::prev(it)->second;
  }
  const double key = NumKey(t, node);
  if (!t->inMap) {
    const auto i = static_cast<std::size_t>(
        std::lower_bound(t->run.begin(), t->run.end(), key, KeyLess) - t->run.begin());
    return i == 0 ? nullptr : RunAt(t, i - 1);
  }
  auto it = t->byNumber.lower_bound(key);
  return it == t->byNumber.begin() ? nullptr : std::prev(it)->second;
}
std::int64_t Count(Tree* t) {
  if (t->keyKind == 2) return static_cast<std::int64_t>(t->byText.size());
  return static_cast<std::int64_t>(t->inMap ? t->byNumber.size() : t->run.size());
}
void Destroy(Tree* t) { delete t; }

const host::TreeExtension kExtension = {Create, Insert, Find, First, Next, Last, Prev, Count,
                                        Destroy};
}  // namespace

const host::TreeExtension* OrderedTreeExtension() { return &kExtension; }

}  // namespace kav::runtime
