// The script traversal value: what `g`, `__` and every step call hand to a
// script. It is the compiler's ScriptGraphTraversalSource held in an engine
// custom value; this header adds what the script side binds it to (the run
// context and the graph), the factories of `g` and `__`, and the reading of
// a traversal out of a script value.
//
// Copy rule: a traversal value is a value. Every step call returns a new one
// (append_step_record): the record list shares its prefix with the receiver
// (never visible, records never change), the option map is copied, the run
// context and graph are shared through the binding, the two flags copied.
//
// Threads: a traversal value lives on the script worker thread that made it,
// like every engine value; the shared parts (records, binding, graph) have
// atomic counts and may outlive the run in results.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

using traversal::compiler::ScriptGraphTraversalSource;
using traversal::compiler::StepCall;

// What a traversal value is bound to: the run's context (its access record:
// authorizer, presets, limits) and the graph its terminals run against.
// Shared by every value derived from one source, so a step call copies one
// pointer. Immutable after construction, but for a fresh graph of its own
// (FreshGraph), which is made on the first call that asks for the graph
// (once, also when threads ask at once): every run binds `_g` to one, and
// most scripts never touch it.
class SourceContext final : public traversal::compiler::GraphSideEffectBinding {
 public:
  SourceContext(SharedAccess run_context, std::shared_ptr<graph::SharedGraph> graph)
      : run_context_(run_context != nullptr ? std::move(run_context) : refusing_access()),
        graph_(std::move(graph)) {}
  struct FreshGraph {};
  SourceContext(SharedAccess run_context, FreshGraph)
      : run_context_(run_context != nullptr ? std::move(run_context) : refusing_access()), fresh_(true) {}

  // Never null: a value built without a run's record refuses every request.
  const SharedAccess& run_context() const { return run_context_; }
  const std::shared_ptr<const access::Authorizer>& authorizer() const { return run_context_->authorizer; }
  // Null for traversals without a graph of their own (builder-made
  // one-step traversals).
  const std::shared_ptr<graph::SharedGraph>& graph() const;
  std::shared_ptr<graph::SharedGraph> shared_graph() const override { return graph(); }
  // Whether this binds a fresh graph of its own (made or not yet).
  bool binds_fresh_graph() const { return fresh_; }
  // Whether it holds a graph now: a host graph, or its fresh graph once
  // made. Without the lock graph() takes, so only for a context that no
  // other thread can reach (the one value holding it is this thread's).
  bool holds_graph() const { return graph_ != nullptr; }

  // A host graph's context kept from run to run in the box of a kept
  // scope's `g` (bind_host_graph_source): its run lets go of the graph (and
  // of nothing else: the run context is an immutable record), the next takes
  // up its own. Only for a context that the one value holding it on this
  // thread holds (use_count() == 1 on the binding), never for one that
  // binds a fresh graph, and never on an object made const.
  void let_go_of_graph() { graph_.reset(); }
  void take_up(SharedAccess run_context, std::shared_ptr<graph::SharedGraph> graph) {
    run_context_ = run_context != nullptr ? std::move(run_context) : refusing_access();
    graph_ = std::move(graph);
  }

 private:
  SharedAccess run_context_;
  mutable std::shared_ptr<graph::SharedGraph> graph_;
  mutable std::once_flag made_;
  bool fresh_ = false;
};

// The binding of `t` as a SourceContext; null when it has none (or another).
const SourceContext* source_context(const ScriptGraphTraversalSource& t);
std::shared_ptr<graph::SharedGraph> source_graph(const ScriptGraphTraversalSource& t);
// The run context of `t`; refusing_access() when it has no binding.
const SharedAccess& source_run_context(const ScriptGraphTraversalSource& t);

// `g` over a host graph: no records, both flags clear. With `graph_private`
// (a graph the script built itself: graph sources, graphs from results) the
// `detached` flag is set and its writes pass unasked.
ScriptGraphTraversalSource graph_source(const SharedAccess& run_context, std::shared_ptr<graph::SharedGraph> graph,
                                        bool graph_private = false);
// A detached `g` over a fresh empty graph of its own, made when first used.
ScriptGraphTraversalSource fresh_graph_source(const SharedAccess& run_context);
// `__`: detached and anonymous, over `graph` (a fresh empty graph of its
// own, or none).
ScriptGraphTraversalSource anonymous_source(const SharedAccess& run_context,
                                            std::shared_ptr<graph::SharedGraph> graph = nullptr);

// The traversal as a script value, and back. traversal_of looks through
// shared cells; null when `v` holds no traversal.
engine::Dynamic traversal_value(ScriptGraphTraversalSource t);
const ScriptGraphTraversalSource* traversal_of(const engine::Dynamic& v);

// The name scripts and messages show for the traversal type.
inline constexpr std::string_view kTraversalDisplayName = "GraphTraversalSource";
// The text a traversal shows as a value (to_string, `${}`, messages): an
// anonymous one the steps it was built from in script form ("__.out()"),
// every other the type's name, whatever steps it holds. One whose steps do
// not build (nested past the limit on child traversals) says why.
std::string traversal_text(const ScriptGraphTraversalSource& t);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::ScriptGraphTraversalSource> {
  static constexpr std::string_view value = "knotwarden::script::source::ScriptGraphTraversalSource";
};
}  // namespace knotwarden::engine

namespace knotwarden::script {
// The parameter type word of a traversal (receivers of every step).
inline constexpr engine::TypeWord kTraversalType = engine::custom_type_word<ScriptGraphTraversalSource>();

// Whether a traversal method may be folded or called on a constant: a
// method that acts on the world outside its receiver (files, saved
// queries) says so. A method that reads or writes files acts, and is made
// with file_work: kFileRead reads the file its path argument names,
// kFileWrite writes that file and syncs it, kJournalWrite writes the
// graph's journal (no file of its own named).
enum class MethodEffect { kPure, kActs, kFileRead, kFileWrite, kJournalWrite };

// `fn`, with each call's file work charged to the calling run's operation
// count (engine/eval/run_budget.hpp): the call, a sync for a write, and the
// bytes of the file its first string argument names as the call left it.
// A loop of ten thousand file writes is not ten thousand operations'
// work. Every script entry that reads or writes a file is made with it
// (its row wants the call's context); `effect` is one of the file effects.
engine::NativeFn file_work(engine::NativeFn fn, MethodEffect effect);

// The registration row of a method of the traversal type: the receiver,
// then `params`.
engine::NativeRow traversal_method_row(std::string_view name, std::string_view alias,
                                       std::vector<engine::TypeWord> params, engine::NativeFn fn,
                                       std::string_view help = {}, MethodEffect effect = MethodEffect::kPure);
}  // namespace knotwarden::script
