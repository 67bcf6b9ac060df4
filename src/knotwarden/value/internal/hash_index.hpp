#pragma once

// The value area's insertion-ordered maps (PropertyMap, ValueMap) use the
// base area's open-addressing index; see base/hash_index.hpp.

#include "knotwarden/base/hash_index.hpp"

namespace knotwarden::value::internal {

using HashIndex = base::HashIndex;

}  // namespace knotwarden::value::internal
