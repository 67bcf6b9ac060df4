// Type names in messages. The engine names a value's type by its internal
// name ("i64", "f64", "bool", or a custom type's full path such as
// "knotwarden::script::tokens::uuid::ScriptUuid"); users read "int64",
// "float64", "boolean" and the names under which scripts know the program's
// types. friendly_type_name translates one name; friendly_engine_message
// rewrites the type names inside a whole engine message (a signature of a
// function-not-found error, the types of a data-type mismatch).
//
// Pure text functions apart from one per-thread lookup: the script-facing
// names of the custom types registered on the calling thread, which the
// script set-up publishes with set_thread_type_name_module when it builds
// the thread's API module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {
class Module;
}  // namespace knotwarden::engine

namespace knotwarden::script {

std::string friendly_type_name(std::string_view name);
std::string friendly_engine_message(std::string_view text);
// The friendly name of a value's type (through shared cells).
std::string friendly_type_name_of(const engine::Dynamic& v);

// The module whose custom_types give this thread's script-facing type names
// (held weakly: a module that is gone, or a thread that is ending, skips the
// lookup). Null clears it.
void set_thread_type_name_module(const std::shared_ptr<const engine::Module>& module);
// That module, or null.
std::shared_ptr<const engine::Module> thread_type_name_module();

}  // namespace knotwarden::script
