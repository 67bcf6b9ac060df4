// Boxed<T>: an owning, nullable heap pointer with value semantics (copying a
// Boxed copies the pointee). Records use it for the fields they keep out of
// line, so that a rarely used large field does not widen every record, and
// for members whose type is completed only after the record's.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace knotwarden::base {

template <typename T>
class Boxed {
 public:
  // The members are written out rather than defaulted: a defaulted one is
  // constexpr, and some compilers instantiate a constexpr member where it is
  // first named, which may be before T is complete.
  Boxed() noexcept {}
  Boxed(std::nullptr_t) noexcept {}  // NOLINT: reads like an absent field
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  explicit Boxed(std::unique_ptr<T> p) noexcept : ptr_(std::move(p)) {}
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&& other) noexcept : ptr_(std::move(other.ptr_)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    ptr_ = std::move(other.ptr_);
    return *this;
  }
  ~Boxed() {}

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T* get() const noexcept { return ptr_.get(); }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace knotwarden::base
