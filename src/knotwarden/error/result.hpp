// Result<T> and Error: how every fallible operation of the system answers.
// Error is one pointer wide and owns a heap TraverserError (defined in
// traverser_error.hpp), so a Result stays as small as its value. Failures
// travel as values; no exception crosses an area.
#pragma once

#include <expected>
#include <memory>
#include <utility>

namespace knotwarden {

namespace error {
class TraverserError;
}  // namespace error

// Owning box around a TraverserError. Move-only; never empty once built by
// the error constructors (a moved-from Error may only be destroyed or assigned).
class [[nodiscard]] Error {
 public:
  explicit Error(std::unique_ptr<error::TraverserError> rec);
  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  ~Error();

  const error::TraverserError& get() const { return *rec_; }
  error::TraverserError& get() { return *rec_; }
  const error::TraverserError* operator->() const { return rec_.get(); }
  error::TraverserError* operator->() { return rec_.get(); }
  const error::TraverserError& operator*() const { return *rec_; }
  error::TraverserError& operator*() { return *rec_; }

  // Gives up ownership, for wrapping into an outer record.
  // Out of line so that code handling Results needs no complete TraverserError.
  std::unique_ptr<error::TraverserError> release() &&;

 private:
  std::unique_ptr<error::TraverserError> rec_;
};

// A Result that is dropped is a failure nobody saw, so the type is marked
// [[nodiscard]]: an alias cannot carry the attribute, hence the thin class.
// It adds nothing else; a std::expected<T, Error> converts to it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};

using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace knotwarden

// Propagates the error of an expression yielding Result<U>; the value is dropped.
#define KW_TRY(expr)                                                   \
  do {                                                                 \
    auto&& kw_try_result_ = (expr);                                    \
    if (!kw_try_result_.has_value()) [[unlikely]]                      \
      return ::std::unexpected<::knotwarden::Error>(                   \
          ::std::move(kw_try_result_).error());                        \
  } while (0)

#define KW_CONCAT_INNER_(a, b) a##b
#define KW_CONCAT_(a, b) KW_CONCAT_INNER_(a, b)

// `KW_ASSIGN_OR_RETURN(auto x, f());` declares or assigns from the value of a
// Result, or returns its error from the enclosing function.
#define KW_ASSIGN_OR_RETURN(lhs, expr) \
  KW_ASSIGN_OR_RETURN_IMPL_(KW_CONCAT_(kw_aor_, __LINE__), lhs, expr)
#define KW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                             \
  auto tmp = (expr);                                                          \
  if (!tmp.has_value()) [[unlikely]]                                          \
    return ::std::unexpected<::knotwarden::Error>(::std::move(tmp).error()); \
  lhs = ::std::move(tmp).value()
