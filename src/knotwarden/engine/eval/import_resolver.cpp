/*
 * Reduces an import made by a run to the plain lookup, passing on neither run nor scope, so a
 * resolver that needs either overrides this form.
 */
#include "knotwarden/engine/eval/import_resolver.hpp"

#include "knotwarden/engine/eval/run_state.hpp"

namespace knotwarden::engine {

EngineResult<std::shared_ptr<const Module>> ImportResolver::resolve_raw(Engine& engine, RunState& state,
                                                                                     VariableScope&,
                                                                                     std::string_view path,
                                                                                     Position pos) {
  // Stays nullopt for a run without a source name, distinct from an empty name.
  std::optional<std::string_view> source;
  if (state.source_name) source = state.source_name->view();
  return resolve(engine, source, path, pos);
}

}  // namespace knotwarden::engine
