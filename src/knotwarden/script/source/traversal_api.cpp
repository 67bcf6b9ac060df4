#include "knotwarden/script/source/traversal_api.hpp"

#include <iterator>
#include <utility>

#include "knotwarden/base/process_shared.hpp"
#include "knotwarden/engine/module/module_sharing.hpp"
#include "knotwarden/script/adapter/step_form.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script {

namespace internal {

std::span<const std::span<const adapter::StepForm>> step_form_tables() {
  static const std::span<const adapter::StepForm> tables[] = {
      source_step_forms(),     mutation_step_forms(),  has_step_forms(),        logic_step_forms(),
      branch_step_forms(),     navigation_step_forms(), directed_step_forms(),  cast_list_step_forms(),
      projection_step_forms(), selection_step_forms(), string_step_forms(),     barrier_step_forms(),
  };
  return tables;
}

}  // namespace internal

std::string camel_case_alias(std::string_view snake) {
  // A trailing underscore ("in_") keeps the name apart from a keyword; it
  // is not a word break.
  const std::size_t inner = snake.find('_');
  if (inner == std::string_view::npos || inner + 1 >= snake.size()) return {};
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::vector<engine::NativeRefusal> register_traversal_api(engine::Module& module) {
  module.set_custom_type(std::string(engine::CustomTypeName<ScriptGraphTraversalSource>::value),
                         std::string(kTraversalDisplayName));
  return adapter::register_step_forms(module, internal::step_form_tables());
}

void traversal_api_registrar(RegistrationEngine& registry) {
  // A refused row is a registrar's bug that the tests catch; a thread whose
  // module did not build installs none, so that every step call fails
  // loudly instead of a few going missing.
  if (const ApiModule& api = traversal_api_module(); api.has_value()) registry.install_global(*api);
}

namespace {

ApiModule build_traversal_api() {
  auto m = std::make_shared<engine::Module>();
  std::vector<engine::NativeRefusal> refusals = register_traversal_api(*m);
  if (!refusals.empty()) return std::unexpected(std::move(refusals));
  m->build_index();
  return std::shared_ptr<const engine::Module>(std::move(m));
}

bool traversal_api_shareable(const ApiModule& api) {
  return api.has_value() && engine::reads_change_nothing(**api);
}

// Built once per process and read by every thread: its natives keep no
// engine value (each holds its adapter and the row's build function, both
// plain pointers, and a name-holding row its name as a std::string that a
// call only reads).
using SharedTraversalApi = base::ProcessShared<&build_traversal_api, &traversal_api_shareable>;

}  // namespace

const ApiModule& traversal_api_module() { return SharedTraversalApi::get(); }

}  // namespace knotwarden::script
