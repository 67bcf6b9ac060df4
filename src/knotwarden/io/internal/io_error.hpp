// Boxing of the import and export errors, shared by the readers and writers.
#pragma once

#include <utility>

#include "knotwarden/error/result.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::io::internal {

inline Error io_error(error::GraphIoError e) { return error::box_io_error(std::move(e)); }

}  // namespace knotwarden::io::internal
