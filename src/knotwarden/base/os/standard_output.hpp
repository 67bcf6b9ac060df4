// The process's standard output, written without any buffer of the C or
// C++ library: what a script prints reaches file descriptor 1 at once and in
// order with every other writer of it (the host's own prints included).
#pragma once

#include <string_view>

namespace knotwarden::base::os {

// Writes all of `text` (retrying short and interrupted writes). Write errors
// are ignored: a closed or full output never fails the caller.
void write_standard_output(std::string_view text) noexcept;

}  // namespace knotwarden::base::os
