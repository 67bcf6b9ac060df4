// Set: sets of plain values built by scripts.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_set_tokens(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
