// TextP: the text predicates.
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script::tokens::internal {

void register_text_p(RegistrationEngine& /*registry*/) {}

}  // namespace knotwarden::script::tokens::internal
