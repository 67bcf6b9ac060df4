// The P namespace: predicates built by scripts, the static module P with its
// PascalCase twins, and the bare predicate functions.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_p_namespace(RegistrationEngine& /*registry*/) {}
void register_p_modules(RegistrationEngine& /*registry*/) {}
void register_bare_predicates(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
