// Readers of the projection, selection and directed-move arguments: token
// values recognised by their type (also inside a shared cell), the keys of
// value_map, and the edge labels that follow a Direction. Like every reader
// they take their arguments by value and release them on every path.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::script {

// Whether `v` is a traversal value (through shared cells).
bool holds_traversal(const engine::Dynamic& v);

// The token of type T that `v` holds (through shared cells), if it is one.
template <class T>
std::optional<T> token_arg(const engine::Dynamic& v) {
  const SharedView view(v);
  if (const T* token = view.custom<T>()) return *token;
  return std::nullopt;
}

// value_map's arguments: strings and jpath(..) values are keys, () is
// skipped (it still takes its position), a boolean in the first position
// asks for id and label too. Anything else is the argument mismatch of
// `step`, the name the script called.
struct ValueMapArgs {
  traversal::compiler::KeyList keys;
  bool include_tokens = false;
};
engine::EngineResult<ValueMapArgs> value_map_args(std::string_view step, std::vector<engine::Dynamic> values);

// The edge labels of to(direction, ...): an array gives one label per
// element, any other value one label, in argument order.
traversal::compiler::NameList spread_label_args(std::span<engine::Dynamic> values);

}  // namespace knotwarden::script
