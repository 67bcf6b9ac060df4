// Expected<T, E>: the one result type of every area, the engine included (a
// value or an error), and the two macros that pass an error on. It is
// std::expected with two changes: it is [[nodiscard]], since a dropped
// result is a failure nobody saw, and an Expected<bool, E> cannot be used
// as a condition, since `if (r)` asks whether a value exists, not what it
// says (a tour once listed every vertex as matching a predicate that way):
// write `r.has_value()`, or take the value. The error area names its
// Result<T> from it; the engine its EngineResult<T, E>.
//
// KW_TRY(expr) returns the error of `expr` (any Expected or std::expected)
// from the enclosing function; KW_ASSIGN_OR_RETURN(lhs, expr) does the same
// or moves the value into `lhs` (`auto x`, `T x` or an existing variable).
// Both are generic over the error type: the enclosing function's result
// must be constructible from std::unexpected of that error. Their traps:
// - Each evaluates `expr` once and moves the error (and the value) out of
//   it: an `expr` naming an lvalue result leaves it moved-from.
// - KW_ASSIGN_OR_RETURN expands to several statements: never the lone body
//   of an if/else/for without braces, and at most one per line (its
//   temporary is named after the line).
// - A comma inside `expr` or `lhs` outside parentheses splits the macro
//   argument: wrap such an expression in parentheses.
// - `lhs` is assigned after the check, so `lhs` may not appear in `expr`
//   as a declaration (`KW_ASSIGN_OR_RETURN(auto x, f(x))` reads no x).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace knotwarden::base {

template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;
  static constexpr bool kBoolValue = std::is_same_v<std::remove_cv_t<T>, bool>;

 public:
  using Base::Base;
  Expected(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design

  // Whether a value exists; deleted for bool values (see above).
  constexpr explicit operator bool() const noexcept
    requires(!kBoolValue)
  {
    return this->has_value();
  }
  explicit operator bool() const
    requires kBoolValue
  = delete;
};

}  // namespace knotwarden::base

#define KW_TRY(expr)                                                              \
  do {                                                                            \
    auto&& kw_try_result_ = (expr);                                               \
    if (!kw_try_result_.has_value()) [[unlikely]]                                 \
      return ::std::unexpected(::std::move(kw_try_result_).error());              \
  } while (0)

#define KW_CONCAT_INNER_(a, b) a##b
#define KW_CONCAT_(a, b) KW_CONCAT_INNER_(a, b)

#define KW_ASSIGN_OR_RETURN(lhs, expr) \
  KW_ASSIGN_OR_RETURN_IMPL_(KW_CONCAT_(kw_aor_, __LINE__), lhs, expr)
#define KW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                   \
  auto tmp = (expr);                                                \
  if (!tmp.has_value()) [[unlikely]]                                \
    return ::std::unexpected(::std::move(tmp).error());             \
  lhs = ::std::move(tmp).value()
