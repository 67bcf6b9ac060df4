#include "knotwarden/engine/eval/array_push.hpp"

#include <utility>

#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine {

void push_item(Array& items, Dynamic item) {
  if (item.tag() != DynamicTag::Array) {
    items.push_back(std::move(item));
    return;
  }
  // An array item is appended element by element, as `append` does.
  Array& more = item.as_array_mut();
  items.reserve(items.size() + more.size());
  for (Dynamic& v : more) items.push_back(std::move(v));
}

EvalResult array_push(std::span<Dynamic*> args) {
  Dynamic* receiver = args[0];
  // A plain slot needs no mark (the common case, taken without building
  // an access).
  if (receiver->tag() != DynamicTag::Shared) {
    push_item(receiver->as_array_mut(), std::move(*args[1]));
    return Dynamic();
  }
  auto access = write_access_value(*receiver);
  if (!access) return std::unexpected(std::move(access.error()));
  push_item(access->value().as_array_mut(), std::move(*args[1]));
  return Dynamic();
}

}  // namespace knotwarden::engine
