// Boxed<T>: an owning, nullable heap pointer with value semantics (copying a
// Boxed copies the pointee). Error records use it for the fields they own
// out of line, so that a rarely used large field does not widen every record.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace knotwarden::error {

template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullptr_t) {}  // NOLINT: reads like an absent field
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace knotwarden::error
