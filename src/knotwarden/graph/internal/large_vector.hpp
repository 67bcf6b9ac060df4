// LargeVector: a std::vector for the graph's per-edge and per-vertex tables
// (edge label members, id index orders, held-back edges).
// Such a table reaches tens of megabytes and grows by copying into a fresh
// block; from 2 MiB on its blocks are huge-page backed, so that filling one
// costs a page fault per 2 MiB instead of one per 4 KiB, which on a virtual
// machine is most of what building a large graph costs.
#pragma once

#include <vector>

#include "knotwarden/base/os/large_block_allocator.hpp"

namespace knotwarden::graph::internal {

template <typename T>
using LargeVector = std::vector<T, base::os::LargeBlockAllocator<T>>;

}  // namespace knotwarden::graph::internal
