#include "knotwarden/script/source/testing/script_fixture.hpp"

#include <utility>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/source/traversal_api.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"

namespace knotwarden::script::testing {

RecordingEngine::RecordingEngine(std::shared_ptr<graph::SharedGraph> graph) : engine_(engine::Engine::for_scripts()) {
  engine_.global_modules.push_back(engine::thread_standard_module());
  // The thread's module set first, as on a worker thread: its registrars
  // name the token types before the traversal module is built, whose
  // parameter texts use those names (built first from here, the module of
  // this thread would show other texts to every later test in the process).
  (void)thread_script_modules();
  const ApiModule& api = traversal_api_module();
  if (api.has_value()) engine_.global_modules.push_back(*api);
  variables_ = std::make_shared<std::map<std::string, engine::Dynamic, std::less<>>>();
  (*variables_)["g"] = traversal_value(graph_source(nullptr, std::move(graph)));
  (*variables_)["__"] = traversal_value(anonymous_source(nullptr));
  engine_.variable_resolver = [variables = variables_](std::string_view name, std::uint64_t,
                                                       const engine::EvalCallbackContext&)
      -> engine::EngineResult<std::optional<engine::Dynamic>> {
    const auto it = variables->find(name);
    if (it == variables->end()) return std::optional<engine::Dynamic>();
    return std::optional<engine::Dynamic>(it->second);
  };
}

void RecordingEngine::set_variable(std::string name, engine::Dynamic value) {
  (*variables_)[std::move(name)] = std::move(value);
}

engine::EngineResult<engine::Dynamic> RecordingEngine::run(std::string_view script) {
  return engine::eval_script(engine_, script);
}

std::string RecordingEngine::recorded(std::string_view script) {
  auto r = run(script);
  if (!r.has_value()) return "error: " + r.error()->message();
  const ScriptGraphTraversalSource* t = traversal_of(*r);
  if (t == nullptr) return "not a traversal: " + std::string(r->type_name());
  return traversal::compiler::step_calls_text(t->calls);
}

}  // namespace knotwarden::script::testing
