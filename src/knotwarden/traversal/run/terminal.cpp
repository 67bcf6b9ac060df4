/*
 * Compiles a recorded traversal into what the driver runs and dispatches a terminal request to the
 * driver function that answers it. The compile_for_run overloads either compile the pipeline now,
 * accept one already compiled, or attach a kept recording whose pipeline is made later.
 * run_terminal then settles where a row limit goes, makes a pending pipeline for the terminals
 * that need one, and wraps the result in the alternative with the request's index.
 */
#include "knotwarden/traversal/run/terminal.hpp"

#include <utility>

#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"

namespace knotwarden::traversal {
namespace {

// Selects the alternative by index, which ties each answer to its request's position in the
// variant instead of leaving the choice to type conversion.
template <std::size_t I, typename T>
TerminalAnswer answer(T&& payload) {
  return TerminalAnswer(std::in_place_index<I>, std::forward<T>(payload));
}

// The source option records at the head of a recording: what the run
// applies before its first step, in the order written.
compiler::ScriptGraphTraversalSource source_options_of(
    const compiler::ScriptGraphTraversalSource& traversal) {
  compiler::ScriptGraphTraversalSource head;
  for (const compiler::StepCall& call : traversal.calls) {
    // Source options count only as an unbroken run at the front; the first other call ends the
    // head.
    if (call.kind() != compiler::StepCallKind::kSourceOption) break;
    head.calls.push_back(call);
  }
  return head;
}

// A side-effect step anywhere in the pipeline, children included: a limit
// at the end would stop the run early and change what the step collects.
bool holds_side_effect_step(const step::Pipeline& pipeline) {
  std::vector<const step::Pipeline*> pending{&pipeline};
  while (!pending.empty()) {
    const step::Pipeline* p = pending.back();
    pending.pop_back();
    for (const step::PipelineEntry& e : *p) {
      if (e.family() == step::StepFamily::kSideEffect) return true;
      for (const step::ChildTraversal* c : e.step().child_traversals()) {
        // A step may list a null child, which holds nothing to search.
        if (c != nullptr) pending.push_back(&c->steps);
      }
    }
  }
  return false;
}

}  // namespace

bool push_result_limit(step::Pipeline& pipeline, std::uint64_t count) {
  for (const step::PipelineEntry& e : pipeline) {
    if (entry_mutates(e)) return false;
  }
  if (holds_side_effect_step(pipeline)) return false;
  // Modulators are skipped because they belong to the step before them: in group().by("name") the
  // walk passes by() and finds the group barrier, so no limit is added.
  for (auto it = pipeline.rbegin(); it != pipeline.rend(); ++it) {
    if (it->is_modulator()) continue;
    if (it->family() == step::StepFamily::kBarrier || it->family() == step::StepFamily::kCount) {
      return false;
    }
    break;
  }
  step::add_step(pipeline,
                 step::PipelineEntry::make<step::FlatBarrierStep>(
                     step::StepId::kLimit, std::make_unique<step::LimitStep>(count, /*display=*/true)),
                 "g");
  return true;
}

Result<CompiledTraversal> compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                          graph::TraversalGraph* graph, GraphAccess access) {
  KW_ASSIGN_OR_RETURN(step::Pipeline pipeline, compiler::compile_pipeline(traversal, true));
  return compile_for_run(traversal, std::move(pipeline), graph, access);
}

Result<CompiledTraversal> compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                          step::Pipeline pipeline, graph::TraversalGraph* graph,
                                          GraphAccess access) {
  compiler::name_root_source(pipeline);
  compiler::ScriptGraphTraversalSource head = source_options_of(traversal);
  if (!head.calls.empty()) {
    // Declared once here so that a declaration that cannot be made fails
    // before the run; every run declares into a fresh table of its own.
    SideEffectTable probe;
    KW_TRY(compiler::declare_source_side_effects(probe, head));
  }
  CompiledTraversal c;
  c.graph = graph;
  c.access = access;
  c.pipeline = std::move(pipeline);
  for (const auto& [key, value] : traversal.options) c.with_options.insert(key, value);
  using Tag = compiler::SourceOptionArgs::Tag;
  bool declares_side_effects = false;
  for (const compiler::StepCall& call : head.calls) {
    const auto& args = call.args<compiler::SourceOptionArgs>();
    if (args.tag == Tag::kSack || args.tag == Tag::kSackOperator) {
      // Each sack record replaces both value and operator, so the last one written wins, and a
      // plain kSack after a kSackOperator clears the operator again.
      c.initial_sack = args.value;
      c.sack_operator = std::nullopt;
      // An `op` beyond kSumLong names no operator here: the initial value is kept and the operator
      // stays unset.
      if (args.tag == Tag::kSackOperator && args.op <= static_cast<std::uint8_t>(Operator::kSumLong)) {
        c.sack_operator = static_cast<Operator>(args.op);
      }
    } else if (args.tag != Tag::kPath) {
      declares_side_effects = true;
    }
  }
  if (declares_side_effects) {
    // The closure owns the head, since it can run after this function has returned. Moving it is
    // possible only here, after the loop has finished reading its calls.
    c.side_effects = [head = std::move(head)](SideEffectTable& table) {
      (void)compiler::declare_source_side_effects(table, head);  // succeeded on the probe
    };
  }
  return c;
}

CompiledTraversal compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                  std::shared_ptr<KeptRecording> kept, graph::TraversalGraph* graph,
                                  GraphAccess access) {
  CompiledTraversal c;
  c.graph = graph;
  c.access = access;
  for (const auto& [key, value] : traversal.options) c.with_options.insert(key, value);
  c.kept = std::move(kept);
  // With a recording attached, the pipeline stays empty until it is made from the recording; code
  // that inspects or changes the pipeline has to check this flag first.
  c.kept_pending = c.kept != nullptr;
  return c;
}

TerminalAnswer run_terminal(CompiledTraversal& t, TerminalRequest request) {
  // Only to_list, next and iterate run from prepared plans; the others
  // change the pipeline in ways of their own.
  if (request.index() != 0 && request.index() != 4) make_kept_pipeline(t);
  switch (request.index()) {
    case 0: {
      const terminal::ToList& list = std::get<0>(request);
      const std::optional<std::uint64_t> first = list.first;
      if (t.kept_pending) {
        // There is no pipeline to append a limit to yet, so the wanted count is left with the
        // traversal for when the pipeline is made.
        t.kept_first = first;
      } else if (first && !pipeline_mutates(t.pipeline)) {
        push_result_limit(t.pipeline, *first);
      }
      // The cap applies even where no limit was pushed, as after a count or in a writing run.
      // Without `first` it is the largest 64-bit number, which cuts nothing.
      return answer<0>(to_list_items(t, first.value_or(~std::uint64_t{0}), list.weigh));
    }
    case 1:
      return answer<1>(profile_traversal(t, std::get<1>(request).type));
    case 2:
      return answer<2>(execute_traversal(t, std::get<2>(request).profile_type));
    case 3:
      return answer<3>(display_traversal(t, std::get<3>(request)));
    case 4:
      return answer<4>(iterate_traversal(t));
    default:
      return answer<5>(to_graph(t));
  }
}

}  // namespace knotwarden::traversal
