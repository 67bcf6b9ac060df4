// Blocks mapped from the system for each request and unmapped at their
// release: the Blocks source of LargeBlockAllocator for large buffers that
// live for a moment beside many small blocks that stay (a loader's decoded
// batches beside the values it builds). From the C heap such a buffer, once
// the heap has raised its mapping threshold (it does after the first large
// block is freed), lands between the blocks that stay and leaves a hole
// there that the heap keeps: a graph loaded through megabyte batches held
// almost twice its size. A mapped block's pages go back when it is freed.
//
// The counting allocator's totals see mapped blocks as it sees its own
// (base/allocation_total.hpp). Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace knotwarden::base::os {

struct MappedBlocks {
  // Throws std::bad_alloc when the system refuses.
  static void* allocate(std::size_t bytes);
  static void deallocate(void* p, std::size_t bytes) noexcept;
};

// Mapped whatever the size: buffers that one thread fills and another
// frees leave nothing in the filling thread's malloc arena.
template <typename T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() noexcept = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding converts
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(MappedBlocks::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { MappedBlocks::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace knotwarden::base::os
