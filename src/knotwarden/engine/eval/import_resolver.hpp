// ImportResolver: how a run finds the module an `import` names. The engine
// holds one (Engine::module_resolver); the evaluator asks it at each import
// that the script's embedded modules do not answer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

struct Engine;
struct RunState;
class VariableScope;

// Finds the module an `import` names. Answering ErrorModuleNotFound means
// only that this resolver has no such module; any other error ends the
// import with it. Called on the engine's thread only.
class ImportResolver {
 public:
  virtual ~ImportResolver() = default;
  virtual EngineResult<std::shared_ptr<const Module>> resolve(
      Engine& engine, std::optional<std::string_view> source, std::string_view path, Position pos) = 0;
  // The form `import` calls, with the importing run; by default `resolve`
  // with the run's source name.
  virtual EngineResult<std::shared_ptr<const Module>> resolve_raw(Engine& engine, RunState& state,
                                                                              VariableScope& scope,
                                                                              std::string_view path, Position pos);
};

}  // namespace knotwarden::engine
