// The methods of script maps, whose keys may be of any type.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_map_methods(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
