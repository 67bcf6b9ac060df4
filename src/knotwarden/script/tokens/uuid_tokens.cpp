// UUID: making, parsing, printing and comparing UUIDs.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_uuid_tokens(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
