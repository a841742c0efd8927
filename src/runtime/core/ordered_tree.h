// The ordered-tree extension "hxeavl": trees of caller-owned nodes keyed by a double or a
// byte string stored inside the node. O(log n) insert, find and neighbour steps.
#pragma once

#include "host/host.h"

namespace kav::runtime {

const host::TreeExtension* OrderedTreeExtension();

}  // namespace kav::runtime
