// SmallVector<T, N>: a vector that keeps its first N elements inside itself
// and moves them to one heap buffer once it grows beyond that. Short lists
// that are made and dropped by the thousand (call arguments, block
// statements, module paths) then cost no allocation of their own.
//
// Layout: a data pointer (to the inline buffer or the heap), 32-bit size and
// capacity, then the inline buffer of N elements. Element addresses change
// when the vector grows and when an inline vector is moved. Moving an
// element must not throw (the growth path relies on it).
//
// Plain value type: one owner, no internal synchronisation. Relies on the
// standard library only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace knotwarden::base {

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0, "a small vector keeps at least one element inline");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;
  static constexpr std::size_t kInlineCapacity = N;

  SmallVector() noexcept = default;
  SmallVector(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& v : items) push_back(v);
  }
  SmallVector(const SmallVector& o) {
    reserve(o.size_);
    for (const T& v : o) push_back(v);
  }
  SmallVector(SmallVector&& o) noexcept { steal(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      SmallVector copy(o);
      clear();
      release();
      steal(copy);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      clear();
      release();
      steal(o);
    }
    return *this;
  }
  ~SmallVector() {
    clear();
    release();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  bool is_inline() const noexcept { return data_ == inline_data(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > cap_) grow_to(n);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) {
      // The argument may live in this vector: build it before moving house.
      T tmp(std::forward<A>(args)...);
      grow_to(next_capacity());
      ::new (static_cast<void*>(data_ + size_)) T(std::move(tmp));
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::forward<A>(args)...);
    }
    return data_[size_++];
  }
  // The items of [first, last) in place of the vector's (not from itself).
  template <class It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  void pop_back() noexcept { data_[--size_].~T(); }
  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }
  // Inserts before pos, shifting the rest up by one.
  T* insert(const T* pos, T&& v) {
    const std::size_t at = static_cast<std::size_t>(pos - data_);
    T tmp(std::move(v));
    if (size_ == cap_) grow_to(next_capacity());
    if (at == size_) {
      ::new (static_cast<void*>(data_ + size_)) T(std::move(tmp));
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::move(data_[size_ - 1]));
      std::move_backward(data_ + at, data_ + size_ - 1, data_ + size_);
      data_[at] = std::move(tmp);
    }
    ++size_;
    return data_ + at;
  }
  T* erase(const T* pos) {
    const std::size_t at = static_cast<std::size_t>(pos - data_);
    std::move(data_ + at + 1, data_ + size_, data_ + at);
    pop_back();
    return data_ + at;
  }
  void resize(std::size_t n) {
    reserve(n);
    while (size_ < n) emplace_back();
    while (size_ > n) pop_back();
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_)); }
  std::size_t next_capacity() const noexcept { return cap_ * 2; }

  void grow_to(std::size_t n) {
    T* fresh = std::allocator<T>().allocate(n);
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    release();
    data_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
  }
  // Frees the heap buffer (elements already destroyed).
  void release() noexcept {
    if (!is_inline()) std::allocator<T>().deallocate(data_, cap_);
    data_ = inline_data();
    cap_ = N;
  }
  // Takes o's elements into this empty inline vector; o is left empty.
  void steal(SmallVector& o) noexcept {
    if (o.is_inline()) {
      std::uninitialized_move(o.data_, o.data_ + o.size_, data_);
      size_ = o.size_;
      o.clear();
      return;
    }
    data_ = std::exchange(o.data_, o.inline_data());
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, static_cast<std::uint32_t>(N));
  }

  T* data_ = inline_data();
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = static_cast<std::uint32_t>(N);
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace knotwarden::base
