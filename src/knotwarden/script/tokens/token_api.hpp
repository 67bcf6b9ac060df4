// The script API of the traversal dialect's tokens: the predicate
// namespaces P and TextP, the by() namespaces By and T, the token
// namespaces (Direction, Order, ...), UUID, Set and V, as namespace objects
// in every script's scope, static modules (Direction::OUT) and global
// functions. Registered once per script worker thread, before the step
// forms, whose parameter descriptions name the token types.
#pragma once

namespace knotwarden::script {

struct RegistrationEngine;

// The registrar of the thread module set (module_install.hpp).
void register_token_modules(RegistrationEngine& registry);

}  // namespace knotwarden::script
