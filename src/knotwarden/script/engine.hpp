// The script limits of a graph and the engine every script run gets.
//
// A run's engine is cheap: the program's script API and the standard
// packages are registered once per thread (thread_script_modules) and every
// engine of that thread takes new references to the same modules. Engine
// values use non-atomic counts, so a module set stays with its thread; the
// modules whose reads change nothing (the standard packages, the traversal
// API, the terminals) are built once per process and shared by every set.
//
// Relies on the engine's modules and evaluator settings (engine area), the
// access record and import resolver (access.hpp) and the registrars of the
// script API, which fill a RegistrationEngine (module_install.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/script/access.hpp"

namespace knotwarden::engine {
class Module;
}  // namespace knotwarden::engine

namespace knotwarden::script {

// The six script limits of a graph. 0 means "no limit" for the first four;
// readers of max_call_levels and max_value_depth substitute 32 and 128 for
// 0 (the depth is never unlimited). Messages report the stored field.
struct ScriptLimits {
  std::uint64_t max_operations = 10'000'000;
  std::uint64_t max_string_size = 16'777'216;
  std::uint64_t max_array_size = 100'000;
  std::uint64_t max_map_size = 100'000;
  std::uint64_t max_call_levels = 32;
  std::uint64_t max_value_depth = 128;

  static ScriptLimits defaults() { return {}; }
  static ScriptLimits unlimited() { return {0, 0, 0, 0, 32, 128}; }
  std::uint64_t call_levels_in_force() const { return max_call_levels == 0 ? 32 : max_call_levels; }
  std::uint64_t value_depth_in_force() const { return max_value_depth == 0 ? 128 : max_value_depth; }

  friend bool operator==(const ScriptLimits&, const ScriptLimits&) = default;
};

// The modules every engine of one thread shares: the standard packages, the
// program's global modules in installation order, the module of the
// program's global functions, and its static modules ((name, module) in
// installation order).
struct ThreadScriptModules {
  std::shared_ptr<const engine::Module> standard_packages;
  std::vector<std::shared_ptr<const engine::Module>> global_modules;
  std::shared_ptr<const engine::Module> global_namespace;
  std::vector<std::pair<std::string, std::shared_ptr<const engine::Module>>> static_modules;
  // RegistrationEngine::graph_methods of the registration.
  std::vector<std::pair<std::string, std::size_t>> graph_methods;
};

// The calling thread's module set, built on the thread's first call (the
// registrars run then), kept until the thread ends.
const ThreadScriptModules& thread_script_modules();
// How many module sets this thread has built (0 or 1): registration runs
// once per thread.
std::uint64_t thread_module_builds_for_testing();

// A run's interruption: the calling thread's cancel flag and an optional
// time-out in milliseconds (0 or none: no time-out). Checked through the
// engine's progress callback, which the engine asks every 1024th operation
// only; a run with neither installs no callback.
struct RunInterrupt {
  std::optional<std::uint64_t> timeout_ms;
};

// The engine of one run: the raw engine with the limits above (call levels
// 32 when 0, expression depth 128 at global level and 64 in functions), the
// thread's modules, the run's EngineAccess as the default tag (its value
// depth set to the limit in force), the access-checked import resolver,
// print and debug through unbuffered standard output, and the reserved-word
// token mapper. Does not fail.
engine::Engine engine_with_limits(const ScriptLimits& limits,
                                  std::shared_ptr<const access::Authorizer> authorizer,
                                  std::span<const PresetOption> presets = {},
                                  const RunInterrupt& interrupt = {});

// The engine of one run, taken from the calling thread's spare engines (a
// new one when none is spare) and set up exactly as engine_with_limits sets
// up a new one. The modules, callbacks and tables that every engine of the
// thread shares stay in place between runs, so a run pays only for what is
// its own: the limits, the access record, the interruption, an empty
// interner, the import resolver bound to its authorizer and the token
// mapper's memory cleared; the access record the last run left is taken
// again when it is the one this run would build. When the handle ends, the
// run's parts are dropped (the resolver answers to nobody) but for that
// record, and the engine is kept for the thread's next run. A run inside a
// run takes a second engine.
class RunEngine {
 public:
  RunEngine(const ScriptLimits& limits, std::shared_ptr<const access::Authorizer> authorizer,
            std::span<const PresetOption> presets = {}, const RunInterrupt& interrupt = {});
  ~RunEngine();
  RunEngine(const RunEngine&) = delete;
  RunEngine& operator=(const RunEngine&) = delete;

  engine::Engine& get() { return *engine_; }

 private:
  std::unique_ptr<engine::Engine> engine_;
  // What the engine keeps from run to run beside its settings: the token
  // mapper's memory of the last token and the import resolver.
  std::shared_ptr<bool> after_period_;
  std::shared_ptr<AccessImportResolver> resolver_;
};

// The names of the functions the program's script API lets a script call
// by name, sorted and each once: taken from the signature texts ("name(p:
// T, ...) -> R", "module::name(...)" in a static module, "_" for each
// parameter registered without a text) of the public functions of a run
// engine's own namespace, its static modules and its global modules but the
// standard packages, keeping the text before "(" when it is made of
// letters, digits and "_" alone. Built from an engine under the default
// limits on the calling thread (its module set is built first if need be).
// The spelling of step names in messages reads it once per process, to
// know the camelCase twin each snake_case name is registered with; the
// script area hands it over (error::set_function_name_catalog) when it is
// loaded.
std::vector<std::string> build_signature_catalog();

// The run record the engine carries (its default tag).
const SharedAccess& engine_access_of(const engine::Engine& engine);

// The texts the debug callback writes: "source @ position | text", one of
// the two and " | ", or the text alone; each ends with a line feed.
std::string debug_line(std::string_view text, std::optional<std::string_view> source,
                       engine::Position pos);

}  // namespace knotwarden::script
