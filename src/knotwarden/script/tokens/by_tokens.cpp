// By and T: the by() arguments and the element tokens.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_by_module(RegistrationEngine& /*registry*/) {}
void register_by_namespace(RegistrationEngine& /*registry*/) {}
void register_t_tokens(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
