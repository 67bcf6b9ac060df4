/*
 * Turns tables of native rows into modules and hands them to a registry, either merged into the
 * global namespace or installed under a static name. Both installers build through module_of_rows
 * first and return without touching the registry when it yields null.
 */
#include "knotwarden/script/tokens/internal/value_rows.hpp"

#include <string>
#include <vector>

#include "knotwarden/script/module_install.hpp"

namespace knotwarden::script::tokens::internal {

// All or nothing: if register_natives reports anything, the half-filled module is dropped and the
// caller gets null.
std::shared_ptr<engine::Module> module_of_rows(std::span<const engine::NativeRow> rows) {
  auto module = std::make_shared<engine::Module>();
  if (!engine::register_natives(*module, rows).empty()) return nullptr;
  return module;
}

void add_api_natives(RegistrationEngine& registry, std::span<const ValueTypeName> names,
                     std::span<const engine::NativeRow> rows) {
  std::shared_ptr<engine::Module> block = module_of_rows(rows);
  if (block == nullptr) return;
  // The type names go onto the block before the merge, since combine_module is given the block by
  // move.
  for (const ValueTypeName& n : names) block->set_custom_type(std::string(n.path), std::string(n.name));
  combine_module(*registry.global_namespace, std::move(*block));
}

void install_static_rows(RegistrationEngine& registry, std::string_view name,
                         std::span<const engine::NativeRow> rows) {
  std::shared_ptr<engine::Module> module = module_of_rows(rows);
  if (module == nullptr) return;
  module->build_index();
  registry.install_static(name, std::move(module));
}

}  // namespace knotwarden::script::tokens::internal
