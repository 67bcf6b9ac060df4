// The text of an enum value from a table indexed by the enumerator.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace knotwarden::base {

// A value outside the table (possible only through a bad cast) reads as the
// empty text.
template <typename E, std::size_t N>
constexpr std::string_view enum_text(const std::array<std::string_view, N>& table,
                                     E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? table[i] : std::string_view();
}

}  // namespace knotwarden::base
