// The script terminal entry: where every terminal method of a script
// traversal (to_list, next, iterate, to_graph, ...) hands its traversal to
// the terminal runner, and the registration of those methods on the
// traversal type.
//
// script_terminal decides two things before anything runs: whether the
// traversal writes (it compiles the recording once, without a lock, and asks
// the pipeline), and which graph it runs against: its own, or, for an
// anonymous traversal (`__`) and one without a graph, a fresh empty graph
// when it writes (nothing it writes is seen again) and the process's one
// empty graph when it does not.
// run_script_traversal then takes the lock and runs it.
//
// Runs on the script worker thread that evaluates the script. A traversal
// value is never changed by a terminal: each call runs the recording anew.
// The one state it keeps is a pipeline that a check already compiled,
// per thread, for the run of the same recording that follows the check
// (keep_compiled_pipeline).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/terminal/run_script_traversal.hpp"

namespace knotwarden::script {

// Never fails by itself: every failure of the run comes back inside the
// answer.
TerminalAnswer script_terminal(const ScriptGraphTraversalSource& traversal, TerminalRequest request);

// Whether a terminal takes the write lock for `traversal`: the recording
// compiles to a pipeline that writes (children included). Inside a saved
// query a traversal over the script's own graph counts as read-only without
// a compile: its writes are refused anyway.
bool traversal_writes(const ScriptGraphTraversalSource& traversal);

// Keeps `pipeline`, compiled by compile_pipeline(traversal, true) for a
// check of a saved query's result, for this thread's next terminal of a
// traversal with the very same recorded calls (StepList::same_nodes; the
// compiler reads the calls alone): that run takes it instead of compiling
// the recording again. One is kept; a later call replaces it, and a
// terminal of any other recording leaves it.
void keep_compiled_pipeline(const ScriptGraphTraversalSource& traversal, traversal::step::Pipeline pipeline);
// How many runs took a kept pipeline on this thread.
std::uint64_t kept_pipelines_taken_for_testing();

// The failure of a terminal whose answer is of another kind than its
// request's.
Error another_kind_of_answer();

// What a list that a terminal makes for a script is held to while it is
// made, item by item: the script's data-size limits, weighed as the engine
// weighs the list once it has it (each item one array item plus its own
// sizes), and the bytes the run's memory bound leaves it. A list past them
// is refused where it passes them, with the error the engine gives for
// that limit, not made whole first.
struct ListLimits {
  engine::DataLimits data;
  // The bytes the thread may take for the list beyond what it holds when
  // the terminal begins; none: no bound here (the traversal's own memory
  // budget still holds).
  std::optional<std::uint64_t> memory_room;
};

// The limits of a terminal called from a script through `ctx` (none
// without a context).
std::optional<ListLimits> list_limits_of_call(const engine::CallContext* ctx);

// The terminal bodies, as the registered methods call them.
engine::EngineResult<std::vector<engine::Dynamic>> to_list_terminal(const ScriptGraphTraversalSource& t);
// to_list for a run's host, once the script has ended: a PlainResults of
// the results as the traversal gave them, made without engine values, or,
// when a result is a graph, the array to_list_terminal gives.
engine::EvalResult to_list_for_host(const ScriptGraphTraversalSource& t);
engine::EvalResult next_terminal(const ScriptGraphTraversalSource& t);
engine::EngineResult<void> iterate_terminal(const ScriptGraphTraversalSource& t);
engine::EngineResult<ScriptGraphTraversalSource> to_graph_terminal(const ScriptGraphTraversalSource& t);

// Registers to_list/toList, next, iterate and to_graph/toGraph on the
// traversal type; answers every refusal (none when all went in).
[[nodiscard]] std::vector<engine::NativeRefusal> register_terminal_rows(engine::Module& module);

// The registrar of the thread module set (module_install.hpp): installs the
// module of terminal methods (one per process) as a global module. The engine calls
// it directly, so the registration does not hang on this file's static
// initialisation (a linker may drop an object file nothing refers to).
struct RegistrationEngine;
void terminal_api_registrar(RegistrationEngine& registry);

}  // namespace knotwarden::script
