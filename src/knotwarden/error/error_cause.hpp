// ErrorCause: the common face of every error that can stand in a chain of
// causes (a traverser error, a graph error, a persistence error, an
// operating-system error, or a foreign error known only by its text).
// Renderers walk source() from an error to its root and print message() of
// each link. Errors are plain values owned by whoever holds them; none of
// these types is shared between threads while being changed.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace knotwarden::error {

class ErrorCause {
 public:
  virtual ~ErrorCause() = default;

  // The one-line text form of this error (its message).
  virtual std::string message() const = 0;
  // The next error of the chain, or nullptr at its end.
  virtual const ErrorCause* source() const = 0;
  virtual std::unique_ptr<ErrorCause> clone_cause() const = 0;

 protected:
  ErrorCause() = default;
  ErrorCause(const ErrorCause&) = default;
  ErrorCause(ErrorCause&&) = default;
  ErrorCause& operator=(const ErrorCause&) = default;
  ErrorCause& operator=(ErrorCause&&) = default;
};

// An owned cause of any error type, copyable through clone_cause().
class CausePtr {
 public:
  CausePtr() = default;
  explicit CausePtr(std::unique_ptr<ErrorCause> cause) : ptr_(std::move(cause)) {}
  CausePtr(const CausePtr& other) : ptr_(other.ptr_ ? other.ptr_->clone_cause() : nullptr) {}
  CausePtr(CausePtr&&) noexcept = default;
  CausePtr& operator=(const CausePtr& other) {
    if (this != &other) ptr_ = other.ptr_ ? other.ptr_->clone_cause() : nullptr;
    return *this;
  }
  CausePtr& operator=(CausePtr&&) noexcept = default;
  ~CausePtr() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  const ErrorCause* get() const { return ptr_.get(); }
  const ErrorCause& operator*() const { return *ptr_; }
  const ErrorCause* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<ErrorCause> ptr_;
};

template <typename E, typename... Args>
CausePtr make_cause(Args&&... args) {
  return CausePtr(std::make_unique<E>(std::forward<Args>(args)...));
}

// An operating system's I/O error: its error number (0 when unknown) and the
// system's text for it, which is its message.
class OsError final : public ErrorCause {
 public:
  OsError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  // The error of errno value `code`, with the C library's text.
  static OsError from_errno(int code);

  int code() const { return code_; }
  std::string message() const override { return text_; }
  const ErrorCause* source() const override { return nullptr; }
  std::unique_ptr<ErrorCause> clone_cause() const override {
    return std::make_unique<OsError>(*this);
  }

 private:
  int code_;
  std::string text_;
};

// An error known only by its text, such as a JSON reader's failure or the
// error a foreign commit hook reported; it may carry a further cause.
class TextCause final : public ErrorCause {
 public:
  explicit TextCause(std::string text, CausePtr next = {})
      : text_(std::move(text)), next_(std::move(next)) {}

  std::string message() const override { return text_; }
  const ErrorCause* source() const override { return next_.get(); }
  std::unique_ptr<ErrorCause> clone_cause() const override {
    return std::make_unique<TextCause>(*this);
  }

 private:
  std::string text_;
  CausePtr next_;
};

}  // namespace knotwarden::error
