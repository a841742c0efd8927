// Threaded AVL trees (insert, find, remove, in-order successor through threads) and unthreaded
// AVL trees with pluggable comparison and a root-borrowing in-order walk. Descents are iterative
// with fixed path stacks, far deeper than any AVL tree that fits in memory.
#include "numeric/trees.h"

#include <cstring>
#include <new>

#include "host/host.h"

namespace kav {

namespace {

// Balance factors after a double rotation that made w the root of the subtree with y (the old
// root) and x (its child on side `sign`) below it; shared by both AVL flavours.
template <typename Node>
void RebalanceAfterDoubleRotation(Node* x, Node* y, Node* w, int sign) {
  if (w->balance == sign) {
    x->balance = 0;
    y->balance = static_cast<std::int16_t>(-sign);
  } else if (w->balance == 0) {
    x->balance = y->balance = 0;
  } else {
    x->balance = static_cast<std::int16_t>(sign);
    y->balance = 0;
  }
  w->balance = 0;
}

// Reports an internal inconsistency to the host log, when there is a host.
void Debug(const char* text) {
  if (host::Installed() && host::Ops().logText != nullptr) host::Ops().logText(text);
}

// ---------------------------------------------------------------------------------------------
// Threaded AVL.

using Link = std::uintptr_t;
constexpr Link kEnd = 1;  // the thread past either end
constexpr int kPathMax = 96;

inline bool IsThread(Link l) { return (l & 1U) != 0; }
inline ZavlNode* Ptr(Link l) { return reinterpret_cast<ZavlNode*>(l & ~Link{1}); }
inline Link ChildLink(ZavlNode* n) { return reinterpret_cast<Link>(n); }
inline Link ThreadTo(ZavlNode* n) { return reinterpret_cast<Link>(n) | 1U; }
inline int Sign(int side) { return side != 0 ? 1 : -1; }

// Single rotation at y towards its heavy side s: x = child s of y becomes the subtree root.
// A link of x that was a thread back to y becomes a thread from y to x.
ZavlNode* RotateSingle(ZavlNode* y, int s) {
  ZavlNode* x = Ptr(y->link[s]);
  y->link[s] = IsThread(x->link[!s]) ? ThreadTo(x) : x->link[!s];
  x->link[!s] = ChildLink(y);
  return x;
}

// Double rotation at y with heavy side s: the grandchild w = child !s of x becomes the subtree
// root; balances follow w's former balance.
ZavlNode* RotateDouble(ZavlNode* y, int s) {
  const int sign = Sign(s);
  ZavlNode* x = Ptr(y->link[s]);
  ZavlNode* w = Ptr(x->link[!s]);
  x->link[!s] = w->link[s];
  w->link[s] = ChildLink(x);
  y->link[s] = w->link[!s];
  w->link[!s] = ChildLink(y);
  RebalanceAfterDoubleRotation(x, y, w, sign);
  if (IsThread(x->link[!s])) x->link[!s] = ThreadTo(w);
  if (IsThread(y->link[s])) y->link[s] = ThreadTo(w);
  return w;
}

// cmp(record) compares the key sought (or of the new record) with the record's key.
template <typename Cmp>
void* AvlAdd(void** rootp, void* rec, Cmp cmp) {
  auto* n = static_cast<ZavlNode*>(rec);
  auto* root = static_cast<ZavlNode*>(*rootp);
  if (root == nullptr) {
    n->link[0] = n->link[1] = kEnd;
    n->balance = 0;
    *rootp = n;
    return n;
  }
  ZavlNode head{};
  head.link[0] = ChildLink(root);
  head.link[1] = kEnd;
  // y: deepest node on the path with a non-zero balance (rebalancing stops there); z: its parent.
  ZavlNode *z = &head, *y = root, *q = &head, *p = root;
  unsigned char dirs[kPathMax];
  int k = 0, dir = 0;
  for (;;) {
    const int c = cmp(p);
    if (c == 0) return p;
    if (p->balance != 0) {
      z = q;
      y = p;
      k = 0;
    }
    dir = c > 0 ? 1 : 0;
    dirs[k++] = static_cast<unsigned char>(dir);
    if (IsThread(p->link[dir])) break;
    q = p;
    p = Ptr(p->link[dir]);
  }
  // The new leaf inherits p's thread on its side and threads back to p on the other.
  n->link[dir] = p->link[dir];
  n->link[!dir] = ThreadTo(p);
  n->balance = 0;
  p->link[dir] = ChildLink(n);
  k = 0;
  for (ZavlNode* s = y; s != n; s = Ptr(s->link[dirs[k]]), ++k)
    s->balance = static_cast<std::int16_t>(s->balance + Sign(dirs[k]));
  ZavlNode* w;
  if (y->balance == -2 || y->balance == 2) {
    const int s = y->balance > 0 ? 1 : 0;
    if (Ptr(y->link[s])->balance == Sign(s)) {
      ZavlNode* x = Ptr(y->link[s]);
      w = RotateSingle(y, s);
      x->balance = y->balance = 0;
    } else {
      w = RotateDouble(y, s);
    }
  } else {
    return n;
  }
  z->link[y == Ptr(z->link[0]) && !IsThread(z->link[0]) ? 0 : 1] = ChildLink(w);
  *rootp = Ptr(head.link[0]);
  return n;
}

template <typename Cmp>
void* AvlFind(void* rootv, Cmp cmp) {
  auto* p = static_cast<ZavlNode*>(rootv);
  while (p != nullptr) {
    const int c = cmp(p);
    if (c == 0) return p;
    const Link l = p->link[c > 0 ? 1 : 0];
    if (IsThread(l)) return nullptr;
    p = Ptr(l);
  }
  return nullptr;
}

// The extreme record of the subtree t in direction side (following child links).
ZavlNode* Extreme(ZavlNode* t, int side) {
  while (!IsThread(t->link[side])) t = Ptr(t->link[side]);
  return t;
}

template <typename Cmp>
void* AvlRemove(void** rootp, Cmp cmp) {
  auto* root = static_cast<ZavlNode*>(*rootp);
  if (root == nullptr) return nullptr;
  ZavlNode head{};
  head.link[0] = ChildLink(root);
  head.link[1] = kEnd;
  ZavlNode* path[kPathMax];
  unsigned char dirs[kPathMax];
  int k = 0, c = -1;
  ZavlNode* p = &head;
  for (;;) {
    const int dir = c > 0 ? 1 : 0;
    path[k] = p;
    dirs[k++] = static_cast<unsigned char>(dir);
    if (IsThread(p->link[dir])) return nullptr;
    p = Ptr(p->link[dir]);
    c = cmp(p);
    if (c == 0) break;
  }
  ZavlNode* q = path[k - 1];
  const int dq = dirs[k - 1];
  const bool leftThread = IsThread(p->link[0]), rightThread = IsThread(p->link[1]);
  if (leftThread && rightThread) {
    // A leaf: the parent takes over its thread on that side.
    q->link[dq] = p->link[dq];
  } else if (leftThread || rightThread) {
    // One child: it takes p's place; the neighbour that threaded to p gets p's thread.
    const int side = leftThread ? 1 : 0;
    ZavlNode* t = Ptr(p->link[side]);
    Extreme(t, !side)->link[!side] = p->link[!side];
    q->link[dq] = p->link[side];
  } else {
    // Two children: the in-order neighbour from the taller side takes p's place.
    const int a = p->balance <= 0 ? 0 : 1, b = !a;
    ZavlNode* r = Ptr(p->link[a]);
    if (IsThread(r->link[b])) {
      r->link[b] = p->link[b];
      Extreme(Ptr(p->link[b]), a)->link[a] = ThreadTo(r);
      r->balance = p->balance;
      q->link[dq] = ChildLink(r);
      path[k] = r;
      dirs[k++] = static_cast<unsigned char>(a);
    } else {
      const int j = k++;
      ZavlNode* s;
      for (;;) {
        path[k] = r;
        dirs[k++] = static_cast<unsigned char>(b);
        s = Ptr(r->link[b]);
        if (IsThread(s->link[b])) break;
        r = s;
      }
      path[j] = s;
      dirs[j] = static_cast<unsigned char>(a);
      q->link[dq] = ChildLink(s);
      r->link[b] = IsThread(s->link[a]) ? ThreadTo(s) : s->link[a];
      s->link[b] = p->link[b];
      Extreme(Ptr(p->link[b]), a)->link[a] = ThreadTo(s);
      s->link[a] = p->link[a];
      s->balance = p->balance;
    }
  }
  // Rebalance upwards until a subtree keeps its height.
  while (--k > 0) {
    ZavlNode* y = path[k];
    const int s = dirs[k], o = !s, osign = Sign(o);
    y->balance = static_cast<std::int16_t>(y->balance + osign);
    if (y->balance == osign) break;
    if (y->balance == 2 * osign) {
      ZavlNode* x = Ptr(y->link[o]);
      ZavlNode* parent = path[k - 1];
      const int pd = dirs[k - 1];
      if (x->balance == -osign) {
        parent->link[pd] = ChildLink(RotateDouble(y, o));
      } else {
        parent->link[pd] = ChildLink(RotateSingle(y, o));
        if (x->balance == 0) {
          x->balance = static_cast<std::int16_t>(-osign);
          y->balance = static_cast<std::int16_t>(osign);
          break;
        }
        x->balance = y->balance = 0;
      }
    }
  }
  *rootp = IsThread(head.link[0]) ? nullptr : Ptr(head.link[0]);
  return p;
}

std::int32_t IntAt(const void* rec, int k) {
  std::int32_t v;
  std::memcpy(&v, static_cast<const char*>(rec) + k, sizeof v);
  return v;
}

auto IntCmp(std::int32_t key, int k) {
  return [key, k](const ZavlNode* p) {
    const std::int32_t other = IntAt(p, k);
    return key < other ? -1 : (key > other ? 1 : 0);
  };
}

auto BytesCmp(const void* key, int k, int n) {
  return [key, k, n](const ZavlNode* p) {
    return std::memcmp(key, reinterpret_cast<const char*>(p) + k, static_cast<std::size_t>(n));
  };
}

}  // namespace

void* zavl_add_int(void** root, void* node, int k) { return AvlAdd(root, node, IntCmp(IntAt(node, k), k)); }
void* zavl_find_int(void* root, const std::int32_t* key, int k) { return AvlFind(root, IntCmp(*key, k)); }
void* zavl_rem_int(void** root, const std::int32_t* key, int k) { return AvlRemove(root, IntCmp(*key, k)); }

void* zavl_add_chra(void** root, void* node, int k, int n) {
  return AvlAdd(root, node, BytesCmp(static_cast<const char*>(node) + k, k, n));
}
void* zavl_add_tchra(void** root, void* node, int k, int n) { return zavl_add_chra(root, node, k, n); }
void* zavl_find_chra(void* root, const void* key, int k, int n) { return AvlFind(root, BytesCmp(key, k, n)); }
void* zavl_find_tchra(void* root, const void* key, int k, int n) { return zavl_find_chra(root, key, k, n); }
void* zavl_rem_chra(void** root, const void* key, int k, int n) { return AvlRemove(root, BytesCmp(key, k, n)); }

void* zavl_first_node(void* root) {
  if (root == nullptr) return nullptr;
  return Extreme(static_cast<ZavlNode*>(root), 0);
}

void* zavl_next_node(void* node) {
  const Link r = static_cast<ZavlNode*>(node)->link[1];
  if (IsThread(r)) return Ptr(r);  // the end thread 1 gives null
  return Extreme(Ptr(r), 0);
}

// ---------------------------------------------------------------------------------------------
// Unthreaded AVL.

namespace {

int KeyCompare(const void* a, const void* b, int length, int k, ZtreCompare compare) {
  if (compare != nullptr) return compare(a, b, length, k);
  if (length < 1) {
    double x, y;
    std::memcpy(&x, static_cast<const char*>(a) + k, sizeof x);
    std::memcpy(&y, static_cast<const char*>(b) + k, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return std::memcmp(static_cast<const char*>(a) + k, static_cast<const char*>(b) + k,
                     static_cast<std::size_t>(length));
}

constexpr std::int16_t kWalking = 17;
constexpr int kWalkStack = 961;

// The walk's iterator block: a copy of the root record's links and balance standing in for the
// root, and the stack of records whose right subtrees are still to be visited.
struct WalkBlock {
  ZtreNode copy;
  ZtreNode* stack[kWalkStack];
  int sp;
};

ZtreNode* TreRotateSingle(ZtreNode* y, int s) {
  ZtreNode* x = y->link[s];
  y->link[s] = x->link[!s];
  x->link[!s] = y;
  return x;
}

ZtreNode* TreRotateDouble(ZtreNode* y, int s) {
  const int sign = Sign(s);
  ZtreNode* x = y->link[s];
  ZtreNode* w = x->link[!s];
  x->link[!s] = w->link[s];
  w->link[s] = x;
  y->link[s] = w->link[!s];
  w->link[!s] = y;
  RebalanceAfterDoubleRotation(x, y, w, sign);
  return w;
}

}  // namespace

void* ztrebdf(void** rootp, void* node, int length, int k, ZtreCompare compare) {
  auto* n = static_cast<ZtreNode*>(node);
  auto* root = static_cast<ZtreNode*>(*rootp);
  if (root == nullptr) {
    n->link[0] = n->link[1] = nullptr;
    n->balance = 0;
    *rootp = n;
    return n;
  }
  ZtreNode *y = root, *z = nullptr, *q = nullptr;
  int dir = 0;
  for (ZtreNode* p = root; p != nullptr; q = p, p = p->link[dir]) {
    const int c = KeyCompare(node, p, length, k, compare);
    if (c == 0) return p;
    if (p->balance != 0) {
      y = p;
      z = q;
    }
    dir = c > 0 ? 1 : 0;
  }
  n->link[0] = n->link[1] = nullptr;
  n->balance = 0;
  q->link[dir] = n;
  for (ZtreNode* p = y; p != n; p = p->link[dir]) {
    const int c = KeyCompare(node, p, length, k, compare);
    if (c == 0) {
      Debug("ztrebld: invalid compare");
      return nullptr;
    }
    dir = c > 0 ? 1 : 0;
    p->balance = static_cast<std::int16_t>(p->balance + Sign(dir));
  }
  if (y->balance != -2 && y->balance != 2) return n;
  const int s = y->balance > 0 ? 1 : 0;
  ZtreNode* w;
  if (y->link[s]->balance == Sign(s)) {
    ZtreNode* x = y->link[s];
    w = TreRotateSingle(y, s);
    x->balance = y->balance = 0;
  } else {
    w = TreRotateDouble(y, s);
  }
  if (z == nullptr)
    *rootp = w;
  else
    z->link[z->link[0] == y ? 0 : 1] = w;
  return n;
}

void* ztrefdf(void* root, const void* keyRecord, int length, int k, ZtreCompare compare) {
  auto* p = static_cast<ZtreNode*>(root);
  while (p != nullptr) {
    const int c = KeyCompare(keyRecord, p, length, k, compare);
    if (c == 0) return p;
    p = p->link[c > 0 ? 1 : 0];
  }
  return nullptr;
}

void ztreofx(void* rootv) {
  auto* root = static_cast<ZtreNode*>(rootv);
  if (root == nullptr || root->balance != kWalking) return;
  auto* block = reinterpret_cast<WalkBlock*>(root->link[0]);
  root->link[0] = block->copy.link[0];
  root->balance = block->copy.balance;
  delete block;
}

void* ztreord(void* rootv) {
  auto* root = static_cast<ZtreNode*>(rootv);
  if (root == nullptr) return nullptr;
  WalkBlock* block;
  ZtreNode* cur;
  if (root->balance != kWalking) {
    block = new (std::nothrow) WalkBlock;
    if (block == nullptr) return nullptr;
    block->copy = *root;
    block->sp = 0;
    root->balance = kWalking;
    root->link[0] = reinterpret_cast<ZtreNode*>(block);
    cur = &block->copy;
  } else {
    block = reinterpret_cast<WalkBlock*>(root->link[0]);
    if (block->sp == 0) {
      ztreofx(root);
      return nullptr;
    }
    cur = block->stack[--block->sp]->link[1];
  }
  for (; cur != nullptr; cur = cur->link[0]) {
    if (block->sp >= kWalkStack) {
      Debug("ZTREORD: overflow stack");
      ztreofx(root);
      return nullptr;
    }
    block->stack[block->sp++] = cur;
  }
  if (block->sp == 0) {
    ztreofx(root);
    return nullptr;
  }
  ZtreNode* top = block->stack[block->sp - 1];
  return top == &block->copy ? root : top;
}

int Compare(const void* a, const void* b, int length, int offset) {
  for (int i = 0; i < length / 4; ++i) {
    const std::int32_t x = IntAt(a, offset + 4 * i), y = IntAt(b, offset + 4 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kav
