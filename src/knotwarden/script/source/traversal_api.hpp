// The traversal API on the engine: the step forms scripts call on `g`, `__`
// and every traversal value, registered from tables (script/adapter/). The
// registration is built once per script worker thread and shared read-only
// by every engine of that thread.
//
// Who adds what: this folder registers the step forms and the source
// options; the terminal methods (to_list, next, ...) are registered by
// script/terminal/. Every form takes the traversal as its first parameter,
// so the module may sit anywhere among the engine's global modules.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/engine_result.hpp"

namespace knotwarden::script {

struct RegistrationEngine;

// Registers every step form (snake_case and derived camelCase names) into
// `module`; answers every refusal (none when all went in). A refusal is a
// registrar's bug: tests assert the list is empty.
[[nodiscard]] std::vector<engine::NativeRefusal> register_traversal_api(engine::Module& module);

// The module holding the traversal API, built on the first call of the
// process and read by every thread; the refusals instead when a row did not
// register (a registrar's bug, which the tests catch; a run should report it
// rather than run without steps), each thread then holding its own.
using ApiModule = engine::EngineResult<std::shared_ptr<const engine::Module>, std::vector<engine::NativeRefusal>>;
const ApiModule& traversal_api_module();

// The registrar of the thread module set (module_install.hpp): installs
// traversal_api_module() as a global module. Engine set-up
// runs it with the other registrars.
void traversal_api_registrar(RegistrationEngine& registry);

// The camelCase alias of a snake_case name ("has_label" -> "hasLabel",
// "in_e" -> "inE"); empty when the name has no underscore to fold.
std::string camel_case_alias(std::string_view snake);

}  // namespace knotwarden::script
