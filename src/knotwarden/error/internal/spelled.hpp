// The record under any spelling wrappers, for code that classifies or prints
// by the error's own kind.
#pragma once

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error::internal {

// Follows Spelled records down to the first one without a source, or to the
// first record of another kind.
const TraverserError& skip_spelled(const TraverserError& error);

}  // namespace knotwarden::error::internal
