// A table of records laid out as a vector's, that never copies or moves a
// record to grow: for the graph's per-vertex tables, which a load grows to
// millions of records. A vector grows by moving every record into a fresh
// block, each page of which the system backs (and zeroes) at its first
// write, and holds both blocks while it does; in a load of many runs that
// was most of the reading thread's time between the vertices it read.
// Here a table of 2 MiB and more is mapped from the system, in whole huge
// pages, and grows by remapping them (mremap): page-table entries move, no
// byte does, and the table's peak is itself rather than two copies.
// Smaller tables come from the heap and grow by copying bytes.
//
// So the records must be relocatable by their bytes: a record's bytes at a
// new address, with no constructor or destructor run for the move, must be
// the same record. That holds for records of plain values, owning pointers
// and standard vectors, and not for one that points into itself (an inline
// buffer with a pointer to it) or whose address another object keeps. A
// type says so by specializing kRelocatableByBytes; trivially copyable
// types need not.
//
// One owner; no internal synchronisation. Pointers into the table, as a
// vector's, hold until it grows or shrinks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "knotwarden/base/os/large_block_allocator.hpp"

namespace knotwarden::base::os {

namespace table_blocks {
// Whole 2 MiB stretches, aligned to 2 MiB and advised huge pages as one
// mapping: advice on part of a mapping splits it, and a remap must not span
// two. Counted as the counting allocator counts mapped blocks. Throw
// std::bad_alloc when the system refuses, the old mapping then unchanged.
void* map(std::size_t bytes);
void* remap(void* p, std::size_t bytes, std::size_t new_bytes);
void unmap(void* p, std::size_t bytes) noexcept;
// Gives back the pages of the block past its first `used` bytes (the block
// keeps its size). The huge page stretch the used bytes end in takes
// ordinary pages from then on, as a mapping of its own until remap joins
// the block again: the system collapses a stretch with any page in use back
// into a whole huge page, which would back the room again soon after.
void release_room(void* p, std::size_t used, std::size_t bytes) noexcept;
// The bytes of every table block mapped now, in the whole process: memory
// the heap's own counts do not see.
std::size_t mapped_bytes() noexcept;
inline std::size_t rounded(std::size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}
}  // namespace table_blocks

template <typename T>
inline constexpr bool kRelocatableByBytes = std::is_trivially_copyable_v<T>;

template <typename T>
class GrowingTable {
  static_assert(kRelocatableByBytes<T>, "a GrowingTable moves its records by their bytes");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  GrowingTable() noexcept = default;
  ~GrowingTable() {
    destroy_from(0);
    release(data_, cap_, mapped_);
  }
  GrowingTable(GrowingTable&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  GrowingTable& operator=(GrowingTable&& other) noexcept {
    if (this != &other) {
      destroy_from(0);
      release(data_, cap_, mapped_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      cap_ = std::exchange(other.cap_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  GrowingTable(const GrowingTable&) = delete;
  GrowingTable& operator=(const GrowingTable&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

  // Room for `n` records in all; never shrinks.
  void reserve(std::size_t n) {
    if (n > cap_) relocate_to(n);
  }
  // Gives back the room past the last record.
  void shrink_to_fit() {
    if (cap_ > size_) relocate_to(size_);
  }

  // Gives back the pages of the room past the last record and keeps the
  // room. A table sized from an estimate had that room's pages backed ahead
  // of its filling (or whole with a huge page), and they would stay in the
  // process's resident memory until records reach them; records put there
  // later back them again at their first write. Only a mapped table's: a
  // small one's room is the heap's business.
  void release_spare_pages() noexcept {
    if (mapped_) table_blocks::release_room(data_, size_ * sizeof(T), table_blocks::rounded(cap_ * sizeof(T)));
  }

  // As a vector's, the arguments may be records of this table.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) return emplace_back_grown(std::forward<Args>(args)...);
    T* const made = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *made;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  void resize(std::size_t n) { resize_with(n, [](T* p) { ::new (static_cast<void*>(p)) T(); }); }
  // resize(n) for records made without a fault, the new ones made in
  // `parts` parts by `run(parts, make)`, which calls make(p) once for each
  // part p on whatever threads it has: a large growth's first touch of its
  // pages then falls on those threads.
  template <typename Run>
    requires std::is_nothrow_default_constructible_v<T>
  void resize_in_parts(std::size_t n, std::size_t parts, Run&& run) {
    if (n <= size_ || parts < 2) {
      resize(n);
      return;
    }
    if (n > cap_) relocate_to(std::max(n, grown(n)));
    const std::size_t from = size_;
    const std::size_t count = n - from;
    run(parts, [&](std::size_t p) noexcept {
      for (std::size_t i = from + count * p / parts; i < from + count * (p + 1) / parts; ++i) {
        ::new (static_cast<void*>(data_ + i)) T();
      }
    });
    size_ = n;
  }
  void resize(std::size_t n, const T& v) {
    if (n > cap_) {
      // `v` may be a record of this table, which is about to move.
      const T held(v);
      resize_with(n, [&held](T* p) { ::new (static_cast<void*>(p)) T(held); });
      return;
    }
    resize_with(n, [&v](T* p) { ::new (static_cast<void*>(p)) T(v); });
  }
  void clear() noexcept {
    destroy_from(0);
    size_ = 0;
  }

 private:
  static std::size_t bytes_for(std::size_t n) {
    // Room for the rounding up to whole huge pages.
    if (n > (std::numeric_limits<std::size_t>::max() - kLargeBlockBytes) / sizeof(T)) throw std::length_error("GrowingTable");
    return n * sizeof(T);
  }
  static void release(T* p, std::size_t n, bool mapped) noexcept {
    if (p == nullptr) return;
    if (mapped) {
      table_blocks::unmap(p, table_blocks::rounded(n * sizeof(T)));
    } else {
      ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
    }
  }
  // Doubling, as a vector grows: each record is copied once on the whole
  // at most while the table is small, and none is once it is mapped.
  std::size_t grown(std::size_t need) const { return std::max(need, std::max<std::size_t>(cap_ * 2, 4)); }

  // Moves the records into room for `n` or a little more (at least size_):
  // by remapping where both the old and the new room are mapped, else by
  // copying bytes into a fresh block. Throws std::bad_alloc or
  // std::length_error with the table unchanged.
  void relocate_to(std::size_t n) {
    if (n == 0) {
      release(data_, cap_, mapped_);
      data_ = nullptr;
      cap_ = 0;
      mapped_ = false;
      return;
    }
    const std::size_t bytes = bytes_for(n);
    const bool mapped = bytes >= kLargeBlockBytes;
    const std::size_t block = mapped ? table_blocks::rounded(bytes) : bytes;
    if (mapped && mapped_) {
      data_ = static_cast<T*>(table_blocks::remap(data_, table_blocks::rounded(cap_ * sizeof(T)), block));
      cap_ = block / sizeof(T);
      return;
    }
    T* const fresh = static_cast<T*>(mapped ? table_blocks::map(block)
                                            : ::operator new(bytes, std::align_val_t{alignof(T)}));
    if (size_ > 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data_), size_ * sizeof(T));
    release(data_, cap_, mapped_);
    data_ = fresh;
    cap_ = block / sizeof(T);
    mapped_ = mapped;
  }

  // The record is made before the table moves, where the arguments can
  // still be read, and moved in by its bytes.
  template <typename... Args>
  T& emplace_back_grown(Args&&... args) {
    alignas(T) unsigned char made[sizeof(T)];
    T* const record = ::new (static_cast<void*>(made)) T(std::forward<Args>(args)...);
    try {
      relocate_to(grown(size_ + 1));
    } catch (...) {
      record->~T();
      throw;
    }
    std::memcpy(static_cast<void*>(data_ + size_), static_cast<const void*>(made), sizeof(T));
    return data_[size_++];
  }

  template <typename Make>
  void resize_with(std::size_t n, Make&& make) {
    if (n <= size_) {
      destroy_from(n);
      size_ = n;
      return;
    }
    if (n > cap_) relocate_to(std::max(n, grown(n)));
    // A record that fails to be made leaves those before it in the table.
    for (; size_ < n; ++size_) make(data_ + size_);
  }

  void destroy_from(std::size_t from) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (std::size_t i = from; i < size_; ++i) data_[i].~T();
    }
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  bool mapped_ = false;  // data_ is a table block, not the heap's
};

}  // namespace knotwarden::base::os
