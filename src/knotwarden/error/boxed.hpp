// Error records keep their rarely used large fields in a Boxed.
#pragma once

#include "knotwarden/base/boxed.hpp"

namespace knotwarden::error {

using base::Boxed;

}  // namespace knotwarden::error
