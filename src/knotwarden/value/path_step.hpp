// TraverserPathStep: one position of a materialised TraverserPath: the
// object the traverser stood on and the step labels given to it there.
// Completes the type that path.hpp only declares; include this header where
// paths are built, copied or destroyed.
#pragma once

#include <optional>
#include <vector>

#include "knotwarden/value/path.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::value {

struct TraverserPathStep {
  TraverserValue value;
  // None when the position has no label; an empty list is a different state.
  std::optional<std::vector<ShortString>> label;
};

}  // namespace knotwarden::value
