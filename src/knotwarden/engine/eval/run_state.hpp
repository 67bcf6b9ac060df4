// The state of one script run that native functions may read through their
// CallContext: imports, the function libraries of the run, the source name
// and the counters. Owned by the run, on the run's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/engine/ast/embedded_modules.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

class Expr;
class Module;
class VariableScope;
struct Engine;
class NestedEvaluation;
namespace internal {
class ScriptPrograms;
}

// The nested evaluation that functions called back from the run's native
// functions are evaluated in, set up at the first such call and refreshed
// from the run's state at each later one (call_fn_from_native). It belongs
// to the state it was made for: a copy of the state starts without one, and
// copying a state over another leaves the target's own.
class KeptNestedEvaluation {
 public:
  // Out of line, with the destructor: the held type is complete only in
  // the evaluator, and a constructor must be able to destroy its members.
  KeptNestedEvaluation() noexcept;
  KeptNestedEvaluation(const KeptNestedEvaluation&) noexcept;
  KeptNestedEvaluation& operator=(const KeptNestedEvaluation&) noexcept { return *this; }
  ~KeptNestedEvaluation();

  std::unique_ptr<NestedEvaluation> held;
  bool busy = false;
};

// A kept nested run takes it up again field by field (Run::restart_nested):
// a field added here is added there too.
struct RunState {
  // The host's value attached to the run (from the engine's default tag);
  // native functions may read and change it, the evaluator never does.
  Dynamic user_tag;
  std::vector<ImmutableString> import_names;  // oldest first, "" for an import without alias
  std::vector<std::shared_ptr<const Module>> import_modules;
  // The script's own functions first; searched last to first.
  std::vector<std::shared_ptr<const Module>> fn_libraries;
  std::optional<ImmutableString> source_name;
  // The running script's own modules, asked before the engine's resolver.
  std::shared_ptr<const EmbeddedModules> embedded_resolver;
  // Top-level constants of a script that defines functions, read as
  // global::name; replaced (never changed in place) when one is added, so
  // environments that captured the map keep what they saw.
  std::shared_ptr<const Map> global_constants;
  std::uint64_t op_count = 0;
  std::uint64_t module_count = 0;
  std::uint64_t call_depth = 0;
  std::uint64_t block_depth = 0;
  // The parser's slot indexes no longer hold (something added variables the
  // parser could not see): look variables up by name.
  bool force_search = false;
  // The native stack address where the outermost evaluation began; nested
  // evaluations for native callbacks share its budget.
  std::uintptr_t stack_base = 0;
  // The bytes the run's thread held (by the counting allocator) when the
  // outermost evaluation began; the engine's memory bound counts from it.
  std::int64_t memory_base = 0;
  // The register programs of the outermost run's script, which the
  // evaluations nested in the run (native functions calling back into its
  // functions and closures) take as that run does instead of making their
  // own; null where the run runs none.
  std::shared_ptr<const internal::ScriptPrograms> programs;
  // What the run handed to the tree's walk on the machine's road
  // (RunStats), counted on as the operations are by the evaluations
  // nested in the run.
  std::uint64_t tree_statements = 0;
  std::uint64_t tree_expressions = 0;
  KeptNestedEvaluation nested;
};

// The state a module's script runs from in a run of its own: the
// importer's stack and memory budgets, depth and counts, so that what the
// module runs and imports counts against the importer's limits.
inline RunState module_run_state(const RunState& importer) {
  RunState s;
  s.stack_base = importer.stack_base;
  s.memory_base = importer.memory_base;
  s.call_depth = importer.call_depth;
  s.op_count = importer.op_count;
  s.module_count = importer.module_count;
  s.tree_statements = importer.tree_statements;
  s.tree_expressions = importer.tree_expressions;
  return s;
}

// A nested evaluation's counters, handed back to the state it was made
// from (a module's script, a native function's callback): what it counted
// counts against the caller's limits.
inline void hand_back(RunState& caller, const RunState& nested) {
  caller.op_count = nested.op_count;
  caller.module_count = nested.module_count;
  caller.tree_statements = nested.tree_statements;
  caller.tree_expressions = nested.tree_expressions;
}

// What the engine's variable callbacks are handed: the run they were
// called from, valid only during the call. A callback may push variables
// into the scope; the evaluator then finds variables by name.
struct EvalCallbackContext {
  Engine& engine;
  RunState& run_state;
  VariableScope& scope;
  Dynamic* this_ptr;
  // The run's own evaluation of an expression in `scope`, set for the
  // evaluation function of a custom syntax (eval_expression_tree).
  EngineResult<Dynamic> (*eval_in_run)(void* run, VariableScope& scope, const Expr& e) = nullptr;
  void* run = nullptr;
};

}  // namespace knotwarden::engine
