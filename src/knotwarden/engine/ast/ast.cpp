#include "knotwarden/engine/ast/ast.hpp"

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

void set_source(Ast& ast, std::string_view source) {
  if (source.empty()) {
    ast.source.reset();
  } else {
    ast.source = ImmutableString(source);
  }
  // A module others hold is read-only for them: it keeps its id.
  if (ast.lib && ast.lib.use_count() == 1) ast.lib->module_id = ast.source;
}

bool has_functions(const Ast& ast) { return ast.lib && !ast.lib->functions.empty(); }

}  // namespace knotwarden::engine
