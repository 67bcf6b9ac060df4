// An allocator for containers that grow to many megabytes and are filled
// front to back right after they are allocated: a traversal's batches hold
// millions of traverser records in one block. Blocks of 2 MiB and more are
// aligned to 2 MiB and advised huge pages (huge_pages.hpp), so that filling
// one takes a page fault per 2 MiB instead of one per 4 KiB; where page
// faults are dear (virtual machines) those faults cost more than the work
// the records are made for. Smaller blocks come from the ordinary heap.
//
// Blocks come from the global operator new, so an allocator that counts
// (counting_allocator.cpp) counts them. Stateless: every instance frees what
// any other allocated.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "knotwarden/base/os/huge_pages.hpp"

namespace knotwarden::base::os {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// Where blocks of 2 MiB and more come from by default: the heap, aligned
// and advised huge pages.
struct HeapLargeBlocks {
  static void* allocate(std::size_t bytes) {
    void* p = ::operator new(bytes, std::align_val_t{kLargeBlockBytes});
    advise_huge_pages(p, bytes);
    return p;
  }
  static void deallocate(void* p, std::size_t) noexcept {
    // The unsized form: clang before 19 declares no sized deallocation
    // unless asked, and the fuzz build compiles this header with clang.
    ::operator delete(p, std::align_val_t{kLargeBlockBytes});
  }
};

// Blocks under 2 MiB come from the ordinary heap, larger ones from `Blocks`.
template <typename T, typename Blocks = HeapLargeBlocks>
class LargeBlockAllocator {
 public:
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U, Blocks>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockBytes) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Blocks::allocate(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlockBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    Blocks::deallocate(p, bytes);
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U, Blocks>&) const noexcept {
    return true;
  }
};

}  // namespace knotwarden::base::os
