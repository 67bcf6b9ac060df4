// Checked integer arithmetic of every width the packages know (8 to 128
// bits, signed or not), with the failure texts scripts see ("Addition
// overflow: 127 + 1"), and the width-generic bit operations. The operand
// order of every message is the operation's: left first. Header-only
// templates used by the arithmetic and logic packages.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "knotwarden/engine/packages/package_frame.hpp"

namespace knotwarden::engine::internal {

// Width and signedness of the package integer types (the standard traits
// do not know the 128-bit types in strict mode).
template <class T>
struct IntTraits;
#define KW_PACKAGE_INT_TRAITS(type, unsigned_type, bits, is_signed) \
  template <>                                                       \
  struct IntTraits<type> {                                          \
    using Unsigned = unsigned_type;                                 \
    static constexpr int kBits = (bits);                            \
    static constexpr bool kSigned = (is_signed);                    \
  }
KW_PACKAGE_INT_TRAITS(std::int8_t, std::uint8_t, 8, true);
KW_PACKAGE_INT_TRAITS(std::uint8_t, std::uint8_t, 8, false);
KW_PACKAGE_INT_TRAITS(std::int16_t, std::uint16_t, 16, true);
KW_PACKAGE_INT_TRAITS(std::uint16_t, std::uint16_t, 16, false);
KW_PACKAGE_INT_TRAITS(std::int32_t, std::uint32_t, 32, true);
KW_PACKAGE_INT_TRAITS(std::uint32_t, std::uint32_t, 32, false);
KW_PACKAGE_INT_TRAITS(std::int64_t, std::uint64_t, 64, true);
KW_PACKAGE_INT_TRAITS(std::uint64_t, std::uint64_t, 64, false);
KW_PACKAGE_INT_TRAITS(Int128, UInt128, 128, true);
KW_PACKAGE_INT_TRAITS(UInt128, UInt128, 128, false);
#undef KW_PACKAGE_INT_TRAITS

template <class T>
constexpr T int_min() {
  if constexpr (!IntTraits<T>::kSigned) {
    return T{0};
  } else {
    using U = typename IntTraits<T>::Unsigned;
    return static_cast<T>(U{1} << (IntTraits<T>::kBits - 1));
  }
}

template <class T>
std::string pair_message(const char* what, T x, const char* op, auto y) {
  return std::string(what) + number_text(x) + op + number_text(y);
}

template <class T>
EngineResult<T, std::string> checked_add(T x, T y) {
  T r{};
  if (__builtin_add_overflow(x, y, &r)) return std::unexpected(pair_message("Addition overflow: ", x, " + ", y));
  return r;
}

template <class T>
EngineResult<T, std::string> checked_sub(T x, T y) {
  T r{};
  if (__builtin_sub_overflow(x, y, &r)) return std::unexpected(pair_message("Subtraction overflow: ", x, " - ", y));
  return r;
}

template <class T>
EngineResult<T, std::string> checked_mul(T x, T y) {
  T r{};
  if (__builtin_mul_overflow(x, y, &r)) return std::unexpected(pair_message("Multiplication overflow: ", x, " * ", y));
  return r;
}

template <class T>
EngineResult<T, std::string> checked_div(T x, T y) {
  if (y == 0) return std::unexpected(pair_message("Division by zero: ", x, " / ", y));
  if constexpr (IntTraits<T>::kSigned) {
    if (x == int_min<T>() && y == T(-1)) return std::unexpected(pair_message("Division overflow: ", x, " / ", y));
  }
  return static_cast<T>(x / y);
}

template <class T>
EngineResult<T, std::string> checked_mod(T x, T y) {
  bool bad = y == 0;
  if constexpr (IntTraits<T>::kSigned) bad = bad || (x == int_min<T>() && y == T(-1));
  if (bad) return std::unexpected(pair_message("Modulo division by zero or overflow: ", x, " % ", y));
  return static_cast<T>(x % y);
}

// x ** y by squaring; the square is taken only while a factor of it is
// still needed, so a failure means the power itself lies outside T.
template <class T>
EngineResult<T, std::string> checked_pow(T x, std::int64_t y) {
  const auto overflow = [&] { return std::unexpected(pair_message("Exponential overflow: ", x, " ** ", y)); };
  if (y > 4294967295LL) return overflow();
  if (y < 0) return std::unexpected(pair_message("Integer raised to a negative power: ", x, " ** ", y));
  T acc{1};
  T b = x;
  auto e = static_cast<std::uint64_t>(y);
  while (e != 0) {
    if ((e & 1) != 0 && __builtin_mul_overflow(acc, b, &acc)) return overflow();
    e >>= 1;
    if (e == 0) break;
    if (__builtin_mul_overflow(b, b, &b)) return overflow();
  }
  return acc;
}

// Shifts never fail: a negative amount turns the direction, an amount of
// the width or more gives 0 to the left and the sign fill (or the top bit
// of an unsigned value) to the right.
template <class T>
T shift_by(T x, std::int64_t y, bool left) {
  using U = typename IntTraits<T>::Unsigned;
  constexpr int w = IntTraits<T>::kBits;
  const std::uint64_t n = y == std::numeric_limits<std::int64_t>::min()
                              ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              : static_cast<std::uint64_t>(y < 0 ? -y : y);
  if (y < 0) left = !left;
  if (left) {
    if (n >= static_cast<std::uint64_t>(w)) return T{0};
    return static_cast<T>(static_cast<U>(static_cast<U>(x) << n));
  }
  const int k = n >= static_cast<std::uint64_t>(w - 1) ? w - 1 : static_cast<int>(n);
  return static_cast<T>(x >> k);
}

}  // namespace knotwarden::engine::internal
