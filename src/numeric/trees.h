// Intrusive balanced search trees: a threaded AVL tree keyed by a 32-bit integer or a byte
// string (zavl_*), and an unthreaded AVL tree with pluggable comparison and an in-order walk that
// borrows the root record (ztre*). The caller's record begins with the tree links and holds its
// key at a byte offset passed on every call; the trees never allocate nodes or copy keys.
#pragma once

#include <cstdint>

namespace kav {

// ---------------------------------------------------------------------------------------------
// Threaded AVL. The first fields of every record. A link with bit 0 set is a thread: a left
// thread holds the in-order predecessor, a right thread the successor; the thread past either
// end is the value 1. A tree is a pointer to its root record (null when empty).
struct ZavlNode {
  std::uintptr_t link[2];  // [0] left, [1] right
  std::int16_t balance;    // height(right) - height(left): -1, 0, +1
};

// Insert the record; its key is the int32 at byte offset k. Returns the record, or the record
// already holding an equal key (then nothing is inserted). O(log n), no allocation.
void* zavl_add_int(void** root, void* node, int k);
// The record whose key equals *key, or null.
void* zavl_find_int(void* root, const std::int32_t* key, int k);
// Unlink and return the record whose key equals *key, or null when absent.
void* zavl_rem_int(void** root, const std::int32_t* key, int k);

// Byte-string keys: n bytes at offset k compared as unsigned bytes (memcmp order). The "tchra"
// variants behave exactly like the "chra" ones.
void* zavl_add_chra(void** root, void* node, int k, int n);
void* zavl_add_tchra(void** root, void* node, int k, int n);
void* zavl_find_chra(void* root, const void* key, int k, int n);
void* zavl_find_tchra(void* root, const void* key, int k, int n);
void* zavl_rem_chra(void** root, const void* key, int k, int n);

// In-order walk: the leftmost record (null for an empty tree) and a record's successor (null
// after the last).
void* zavl_first_node(void* root);
void* zavl_next_node(void* node);

// ---------------------------------------------------------------------------------------------
// Unthreaded AVL with pluggable comparison. The first fields of every record.
struct ZtreNode {
  ZtreNode* link[2];    // [0] left, [1] right child, null when absent
  std::int16_t balance; // -1, 0, +1; 17 marks a root record lent to a walk in progress
};

// Comparison of the keys of two records: (a, b, length, offset) -> negative, 0, positive.
// Without one, length < 1 compares the doubles at the offset numerically and length >= 1
// compares length bytes at the offset with memcmp.
using ZtreCompare = int (*)(const void* a, const void* b, int length, int offset);

// Insert the record. Returns it; the record already holding an equal key (nothing inserted);
// or null when the comparison proves inconsistent (the debug message "ztrebld: invalid compare"
// goes to the host log).
void* ztrebdf(void** root, void* node, int length, int k, ZtreCompare compare);
// The record whose key equals that of keyRecord (key at the same offset), or null. Not to be
// called while a walk over the tree is under way.
void* ztrefdf(void* root, const void* keyRecord, int length, int k, ZtreCompare compare);

// In-order walk driven through the root record: each call returns the next record in ascending
// order, null when the walk is over (the root record is then exactly as before). While a walk is
// under way the root record's balance is 17 and its left link points to the walk's iterator
// block (the only allocation of these routines; failure ends the walk with null).
void* ztreord(void* root);
// Ends a walk early: restores the root record and frees the iterator block.
void ztreofx(void* root);

// Lexicographic comparison of length/4 signed int32 values at the offset: -1, 0 or 1.
int Compare(const void* a, const void* b, int length, int offset);

}  // namespace kav
