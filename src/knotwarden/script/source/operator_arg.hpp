// The Operator token as a script value: its custom type name, so that the
// source options that take a merge or reducing Operator can tell it from
// any other value. The token namespace that hands such values to scripts
// (Operator.sum, ...) includes this header for the same identity.
#pragma once

#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {
template <>
struct CustomTypeName<::knotwarden::Operator> {
  static constexpr std::string_view value = "knotwarden::value::operator::Operator";
};
}  // namespace knotwarden::engine
