#include "knotwarden/engine/eval/array_push.hpp"

#include <utility>

#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine {

VeskResult array_push(std::span<Dynamic*> args) {
  Dynamic* receiver = args[0];
  // A plain slot needs no mark (the common case, taken without building
  // an access).
  if (receiver->tag() != DynamicTag::Shared) {
    receiver->as_array_mut().push_back(std::move(*args[1]));
    return Dynamic();
  }
  auto access = write_access_value(*receiver);
  if (!access) return std::unexpected(std::move(access.error()));
  access->value().as_array_mut().push_back(std::move(*args[1]));
  return Dynamic();
}

}  // namespace knotwarden::engine
