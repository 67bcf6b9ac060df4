// Registration helpers of the value blocks of the token API (UUID, Set,
// script maps, JSON paths): their natives come as tables of rows, and a
// block's rows and type names go into the thread's API module together or
// not at all, so that a block with a faulty row fails every call of its
// names loudly instead of leaving some of them out.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::script::tokens::internal {

// A program type and the name scripts know it by (type_of, messages).
struct ValueTypeName {
  std::string_view path;
  std::string_view name;
};

// The rows as a module of their own, or null when one of them is refused.
std::shared_ptr<engine::Module> module_of_rows(std::span<const engine::NativeRow> rows);

// Adds the type names and the rows to the API module.
void add_api_natives(RegistrationEngine& registry, std::span<const ValueTypeName> names,
                     std::span<const engine::NativeRow> rows);

// Installs the rows as the static module `name` (m::f()); nothing when a
// row is refused.
void install_static_rows(RegistrationEngine& registry, std::string_view name,
                         std::span<const engine::NativeRow> rows);

// json_path_tokens.cpp: jpath(..) and the text and equality of its paths;
// run by the block of the script maps.
void register_json_path_values(RegistrationEngine& registry);

}  // namespace knotwarden::script::tokens::internal
