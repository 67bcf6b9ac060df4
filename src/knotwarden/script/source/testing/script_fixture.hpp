// Test support: an engine with the traversal API and `g` / `__` answered by
// a variable resolver, so that tests of the recording run script text
// without the whole script run. Test support only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/source/script_traversal.hpp"

namespace knotwarden::script::testing {

class RecordingEngine {
 public:
  // `g` over `graph` (may be null), `__` anonymous.
  explicit RecordingEngine(std::shared_ptr<graph::SharedGraph> graph = nullptr);

  engine::EngineResult<engine::Dynamic> run(std::string_view script);
  // The records of the traversal the script returns as text
  // (step_calls_text), or "error: " and the engine's message.
  std::string recorded(std::string_view script);

  // A further read-only name for the scripts (a token value, a second
  // source); replaces one of the same name.
  void set_variable(std::string name, engine::Dynamic value);

  engine::Engine& engine() { return engine_; }

 private:
  engine::Engine engine_;
  std::shared_ptr<std::map<std::string, engine::Dynamic, std::less<>>> variables_;
};

}  // namespace knotwarden::script::testing
