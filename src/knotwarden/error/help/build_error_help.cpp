#include "knotwarden/error/help_text.hpp"

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

// The choice by kind lands with the error kinds themselves; until then no
// error has a help text.
std::optional<std::string> build_error_help(const TraverserError&) { return std::nullopt; }

}  // namespace knotwarden::error
