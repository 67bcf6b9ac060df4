// ThinVector<T>: a heap vector whose length and capacity live in its heap
// block, so that the vector itself is one pointer and an empty one owns no
// memory (a null pointer). Made for records that must stay one word per
// field, such as the syntax tree's compact nodes; the element type may be
// incomplete where a ThinVector member is declared.
//
// Element addresses change when the vector grows. Moving an element must not
// throw (the growth path relies on it).
//
// Plain value type: one owner, no internal synchronisation. Relies on the
// standard library only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace knotwarden::base {

template <class T>
class ThinVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  ThinVector() noexcept = default;
  ThinVector(const ThinVector& o) {
    reserve(o.size());
    for (const T& v : o) push_back(v);
  }
  ThinVector(ThinVector&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  ThinVector& operator=(const ThinVector& o) {
    if (this != &o) {
      ThinVector copy(o);
      swap(copy);
    }
    return *this;
  }
  ThinVector& operator=(ThinVector&& o) noexcept {
    if (this != &o) {
      ThinVector gone(std::move(*this));
      head_ = std::exchange(o.head_, nullptr);
    }
    return *this;
  }
  ~ThinVector() {
    if (head_ != nullptr) {
      clear();
      free_block(head_);
    }
  }
  void swap(ThinVector& o) noexcept { std::swap(head_, o.head_); }

  std::size_t size() const noexcept { return head_ == nullptr ? 0 : head_->size; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return head_ == nullptr ? 0 : head_->cap; }

  T* data() noexcept { return head_ == nullptr ? nullptr : elements(head_); }
  const T* data() const noexcept { return head_ == nullptr ? nullptr : elements(head_); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity()) grow_to(n);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size() == capacity()) {
      T tmp(std::forward<A>(args)...);
      grow_to(capacity() == 0 ? 4 : capacity() * 2);
      ::new (static_cast<void*>(end())) T(std::move(tmp));
    } else {
      ::new (static_cast<void*>(end())) T(std::forward<A>(args)...);
    }
    return elements(head_)[head_->size++];
  }
  void pop_back() noexcept { elements(head_)[--head_->size].~T(); }
  void clear() noexcept {
    if (head_ == nullptr) return;
    std::destroy(begin(), end());
    head_->size = 0;
  }

  friend bool operator==(const ThinVector& a, const ThinVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Header {
    std::size_t size;
    std::size_t cap;
  };
  // Elements start at the first multiple of their alignment after the header.
  static constexpr std::size_t offset() {
    return (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
  }
  static constexpr std::size_t block_align() {
    return alignof(T) > alignof(Header) ? alignof(T) : alignof(Header);
  }
  static T* elements(Header* h) noexcept {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(h) + offset()));
  }
  static const T* elements(const Header* h) noexcept {
    return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(h) + offset()));
  }
  static void free_block(Header* h) noexcept {
    // The unsized form: clang before 19 declares the sized aligned delete
    // only with -fsized-deallocation.
    ::operator delete(static_cast<void*>(h), std::align_val_t(block_align()));
  }

  void grow_to(std::size_t n) {
    void* raw = ::operator new(offset() + n * sizeof(T), std::align_val_t(block_align()));
    Header* fresh = ::new (raw) Header{size(), n};
    if (head_ != nullptr) {
      std::uninitialized_move(begin(), end(), elements(fresh));
      std::destroy(begin(), end());
      free_block(head_);
    }
    head_ = fresh;
  }

  Header* head_ = nullptr;
};

}  // namespace knotwarden::base
