// Small blocks carved from mapped slabs, and SlabAllocator over them: for
// buffers that must not stay behind in a malloc arena (they are filled on
// one thread and freed on another, as the sealed chunks of a snapshot are)
// but are too small and too many to be mapped one by one. A mapping of its own costs a
// system call that takes the process's memory map for writing, and every
// thread that faults a page in meanwhile waits for it: sixteen encoder
// threads sealing a 64 KiB chunk each few dozen microseconds spent more time
// waiting on the map than encoding.
//
// Each thread carves its blocks, one after the other, from a slab of its
// own (kSlabBytes, mapped); a slab is unmapped once every block carved from
// it is freed and its thread has moved on to another slab (or ended), so
// the pages go back as they do for MappedBlocks. A thread keeps at most one
// slab it is carving from. Blocks larger than kLargestCarved are mapped each
// (MappedBlocks).
//
// The counting allocator's totals see each block as MappedBlocks' do
// (base/allocation_total.hpp). Stateless and thread-safe: a block may be
// freed on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace knotwarden::base::os {

struct MappedSlabs {
  static constexpr std::size_t kSlabBytes = std::size_t{1} << 20;
  static constexpr std::size_t kLargestCarved = kSlabBytes / 8;
  // Throws std::bad_alloc when the system refuses.
  static void* allocate(std::size_t bytes);
  // `bytes` as allocated.
  static void deallocate(void* p, std::size_t bytes) noexcept;
  // The slabs mapped now, in every thread (for tests).
  static std::size_t slabs_mapped() noexcept;
};

template <typename T>
struct SlabAllocator {
  using value_type = T;
  SlabAllocator() noexcept = default;
  template <typename U>
  SlabAllocator(const SlabAllocator<U>&) noexcept {}  // NOLINT: rebinding converts
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(MappedSlabs::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { MappedSlabs::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const SlabAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace knotwarden::base::os
