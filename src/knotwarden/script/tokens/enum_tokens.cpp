// The enumeration token namespaces: values, printing, comparison.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_enum_tokens(RegistrationEngine& /*registry*/) {}
void register_value_tokens(RegistrationEngine& /*registry*/) {}
void register_value_token_namespaces(RegistrationEngine& /*registry*/) {}
void register_profile_type_tokens(RegistrationEngine& /*registry*/) {}
void register_gtype_namespace(RegistrationEngine& /*registry*/) {}
void register_visualizer_tokens(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
