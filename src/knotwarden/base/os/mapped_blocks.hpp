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
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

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

// An array of `n` records for one pass, a large one mapped for it and
// unmapped after, whoever made it: a pass on a helper thread would
// otherwise leave its blocks in that thread's malloc arena, which keeps a
// freed block at its end resident for good. A small one comes from the
// heap (a mapping per pass of a few records would cost more than the
// pass). Its bytes start as zeros. One owner.
template <typename T>
class MappedScratch {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kMappedFrom = std::size_t{64} << 10;

 public:
  // Throws std::bad_alloc when the system refuses.
  explicit MappedScratch(std::size_t n) : bytes_(n * sizeof(T)) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n == 0) return;
    if (bytes_ >= kMappedFrom) {
      p_ = static_cast<T*>(MappedBlocks::allocate(bytes_));  // fresh pages: zeros
      return;
    }
    p_ = static_cast<T*>(::operator new(bytes_, std::align_val_t{alignof(T)}));
    std::memset(static_cast<void*>(p_), 0, bytes_);
  }
  ~MappedScratch() {
    if (p_ == nullptr) return;
    if (bytes_ >= kMappedFrom) {
      MappedBlocks::deallocate(p_, bytes_);
    } else {
      ::operator delete(static_cast<void*>(p_), std::align_val_t{alignof(T)});
    }
  }
  MappedScratch(const MappedScratch&) = delete;
  MappedScratch& operator=(const MappedScratch&) = delete;

  T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* get() const noexcept { return p_; }

 private:
  std::size_t bytes_;
  T* p_ = nullptr;
};

}  // namespace knotwarden::base::os
