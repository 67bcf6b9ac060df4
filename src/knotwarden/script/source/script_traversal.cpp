/*
 * Builds the sources that scripts start traversals from, reads them back out of script values, and
 * turns native functions into registration rows for traversal methods. The factories bind a source
 * to a SourceContext, which holds the run's access record and the graph; the lookups reach both
 * through that binding, and a source without one gets a null graph and an access record that
 * refuses. Rows for methods that touch files are wrapped, so that each call runs first and is then
 * charged to the run for the bytes and syncs it cost.
 */
#include "knotwarden/script/source/script_traversal.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::script {

// The reference points into the context, so it holds only while the context lives. A context
// without a fresh graph answers what it was given, null included, and never enters the call_once.
const std::shared_ptr<graph::SharedGraph>& SourceContext::graph() const {
  if (fresh_) std::call_once(made_, [this] { graph_ = std::make_shared<graph::SharedGraph>(); });
  return graph_;
}

const SourceContext* source_context(const ScriptGraphTraversalSource& t) {
  // The class is final, so its exact type is the whole test, without the
  // cast's walk of the hierarchy (several per traversal run).
  const traversal::compiler::SourceBinding* binding = t.binding.get();
  // The null test has to come first: typeid on a dereferenced null pointer throws std::bad_typeid.
  if (binding == nullptr || typeid(*binding) != typeid(SourceContext)) return nullptr;
  return static_cast<const SourceContext*>(binding);
}

// Asking is enough to create a fresh source's graph, since this goes through
// SourceContext::graph(). The returned pointer is a share of its own and keeps the graph alive
// after `t` is gone.
std::shared_ptr<graph::SharedGraph> source_graph(const ScriptGraphTraversalSource& t) {
  const SourceContext* c = source_context(t);
  return c != nullptr ? c->graph() : nullptr;
}

const SharedAccess& source_run_context(const ScriptGraphTraversalSource& t) {
  const SourceContext* c = source_context(t);
  return c != nullptr ? c->run_context() : refusing_access();
}

ScriptGraphTraversalSource graph_source(const SharedAccess& run_context, std::shared_ptr<graph::SharedGraph> graph,
                                        bool graph_private) {
  ScriptGraphTraversalSource t;
  // Not made const: a kept scope may give the context another graph once
  // it alone holds it (SourceContext::take_up).
  t.binding = std::make_shared<SourceContext>(run_context, std::move(graph));
  t.detached = graph_private;
  return t;
}

ScriptGraphTraversalSource fresh_graph_source(const SharedAccess& run_context) {
  ScriptGraphTraversalSource t;
  // Made const, so let_go_of_graph and take_up must never reach this context; only the one from
  // graph_source may be given another graph.
  t.binding = std::make_shared<const SourceContext>(run_context, SourceContext::FreshGraph{});
  t.detached = true;
  return t;
}

ScriptGraphTraversalSource anonymous_source(const SharedAccess& run_context,
                                            std::shared_ptr<graph::SharedGraph> graph) {
  ScriptGraphTraversalSource t;
  // A null `graph` stays null here: this constructor leaves fresh_ false, so graph() makes nothing
  // on demand.
  t.binding = std::make_shared<const SourceContext>(run_context, std::move(graph));
  t.detached = true;
  t.anonymous = true;
  return t;
}

namespace {

// Decides both whether a row is wrapped by file_work and whether it wants the call's context,
// which the wrapper needs for charging. kActs is not a file effect: it only keeps a method from
// being folded.
bool is_file_effect(MethodEffect effect) {
  return effect == MethodEffect::kFileRead || effect == MethodEffect::kFileWrite ||
         effect == MethodEffect::kJournalWrite;
}

// The size of the file a file call named, as the call left it: the file
// read, or the file written. Under the file root of the call's access
// (the receiver's, for a traversal method), as the call itself opened it.
std::uint64_t named_file_bytes(const engine::CallContext* ctx, std::span<engine::Dynamic*> args) {
  const ScriptGraphTraversalSource* receiver = args.empty() ? nullptr : traversal_of(*args[0]);
  // Only the first string argument counts: the loop returns at it whether or not the file could be
  // measured, so a later string is never taken for the path.
  for (const engine::Dynamic* arg : args) {
    if (arg->tag() != engine::DynamicTag::Str) continue;
    const std::shared_ptr<const access::Authorizer>& authorizer =
        receiver != nullptr ? access_context_of_source(*receiver).authorizer : access_of_call(ctx)->authorizer;
    if (authorizer == nullptr) return 0;
    const std::optional<base::os::FileStamp> stamp =
        base::os::file_stamp(arg->as_string().view(), authorizer->file_root());
    // A file that cannot be measured counts as 0 bytes, and the call keeps its result.
    return stamp ? stamp->size : 0;
  }
  return 0;
}

}  // namespace

engine::NativeFn file_work(engine::NativeFn fn, MethodEffect effect) {
  return [fn = std::move(fn), effect](const engine::CallContext* ctx, std::span<engine::Dynamic*> args) {
    // The call runs before anything is measured, so a write is charged for the size it left. `fn`
    // must leave its path argument in `args`, because named_file_bytes reads it again afterwards.
    engine::EvalResult r = fn(ctx, args);
    if (ctx == nullptr || ctx->run_state == nullptr) return r;
    // A call that failed says why, charged its call alone; the limit it
    // may have passed ends the run at its next operation.
    if (!r) {
      (void)engine::charge_file_work(ctx->engine, ctx->run_state, 0, 0);
      return r;
    }
    const std::uint64_t bytes = effect == MethodEffect::kJournalWrite ? 0 : named_file_bytes(ctx, args);
    // For a 4096-byte file, a read is charged 4096 bytes and no sync, a write 4096 bytes and one
    // sync; a journal write is charged 0 bytes and one sync.
    const std::uint64_t syncs = effect == MethodEffect::kFileRead ? 0 : 1;
    if (engine::EngineResult<void> charged = engine::charge_file_work(ctx->engine, ctx->run_state, bytes, syncs);
        !charged) {
      // A refused charge replaces the result of a call that succeeded; what the call did to the
      // file stays done.
      return engine::EvalResult(std::unexpected(std::move(charged.error())));
    }
    return r;
  };
}

engine::NativeRow traversal_method_row(std::string_view name, std::string_view alias,
                                       std::vector<engine::TypeWord> params, engine::NativeFn fn,
                                       std::string_view help, MethodEffect effect) {
  engine::NativeRow row;
  row.name = name;
  row.alias = alias;
  row.params = std::move(params);
  // `params` lists only what follows the receiver: {String} becomes {traversal, String}.
  row.params.insert(row.params.begin(), kTraversalType);
  row.fn = is_file_effect(effect) ? file_work(std::move(fn), effect) : std::move(fn);
  row.flags.method = true;
  row.flags.wants_context = is_file_effect(effect);
  if (effect != MethodEffect::kPure) {
    row.flags.pure = false;
    row.flags.no_fold = true;
  }
  row.help = help;
  return row;
}

engine::Dynamic traversal_value(ScriptGraphTraversalSource t) { return engine::make_custom(std::move(t)); }

// The pointer leads into `v` or into a shared cell it refers to, so it must not outlive that
// value.
const ScriptGraphTraversalSource* traversal_of(const engine::Dynamic& v) {
  const engine::Dynamic* p = &v;
  while (p->tag() == engine::DynamicTag::Shared) p = &p->as_shared().value;
  return engine::custom_data<ScriptGraphTraversalSource>(*p);
}

std::string traversal_text(const ScriptGraphTraversalSource& t) {
  if (!t.anonymous) return std::string(kTraversalDisplayName);
  // Compiling is what finds steps that do not build; the compiler's message then follows the type
  // name in parentheses.
  Result<traversal::step::Pipeline> steps = traversal::compiler::compile_pipeline(t, false);
  if (!steps) return std::string(kTraversalDisplayName) + " (" + steps.error()->message() + ")";
  std::string out;
  traversal::step::write_child_traversal(out, *steps);
  return out;
}

}  // namespace knotwarden::script
