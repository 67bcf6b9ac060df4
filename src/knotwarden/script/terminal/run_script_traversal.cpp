#include "knotwarden/script/terminal/run_script_traversal.hpp"

#include <optional>
#include <utility>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::script {
namespace {

template <std::size_t I, typename T>
TerminalAnswer answer_at(T&& payload) {
  return TerminalAnswer(std::in_place_index<I>, std::forward<T>(payload));
}

traversal::TraversalAccess access_checks_of(const traversal::compiler::ScriptGraphTraversalSource& t,
                                            std::shared_ptr<const access::Authorizer> authorizer) {
  traversal::compiler::SourceAccessRequests requests = traversal::compiler::source_access_requests(t);
  traversal::TraversalAccess checks;
  checks.pending_requests = std::move(requests.pending);
  checks.authorizer = std::move(authorizer);
  checks.private_graph = requests.writes_exempt;
  return checks;
}

// `g` null: bound by the caller once it holds the graph.
Result<traversal::CompiledTraversal> compile_on(graph::TraversalGraph* g, traversal::GraphAccess access,
                                                const traversal::compiler::ScriptGraphTraversalSource& t,
                                                const traversal::TraversalAccess* checks,
                                                std::optional<traversal::step::Pipeline>& pipeline,
                                                std::shared_ptr<traversal::KeptRecording>& kept) {
  Result<traversal::CompiledTraversal> compiled =
      pipeline ? traversal::compile_for_run(t, std::move(*pipeline), g, access)
      : kept   ? Result<traversal::CompiledTraversal>(traversal::compile_for_run(t, std::move(kept), g, access))
               : traversal::compile_for_run(t, g, access);
  if (compiled) compiled->access_checks = checks;
  return compiled;
}

TerminalAnswer run_on(graph::TraversalGraph& g, traversal::GraphAccess access,
                      const traversal::compiler::ScriptGraphTraversalSource& t, TerminalRequest request,
                      const traversal::TraversalAccess* checks,
                      std::optional<traversal::step::Pipeline>& pipeline,
                      std::shared_ptr<traversal::KeptRecording>& kept) {
  Result<traversal::CompiledTraversal> compiled = compile_on(&g, access, t, checks, pipeline, kept);
  if (!compiled) return failed_answer(request, std::move(compiled.error()));
  return traversal::run_terminal(*compiled, std::move(request));
}

// A writing traversal under a write lock of its own: what reads no graph
// goes before the lock, so that other threads' commits queue behind less
// of it. That is the compile, and for the terminals that run the pipeline
// once as compiled (to_list and next, iterate) the access checks, whose
// refusal then comes without waiting for the lock, and on a graph that
// sets no option defaults the optimizer pass and the path analysis
// (confirmed once the graph is held: one with an execution policy has the
// traversal compiled again and planned under the lock).
TerminalAnswer run_writing(graph::SharedGraph& graph, const traversal::CallerGaveUpCheck& caller,
                           const traversal::compiler::ScriptGraphTraversalSource& t, TerminalRequest request,
                           const traversal::TraversalAccess* checks,
                           std::optional<traversal::step::Pipeline>& pipeline,
                           std::shared_ptr<traversal::KeptRecording>& kept) {
  Result<traversal::CompiledTraversal> compiled =
      compile_on(nullptr, traversal::GraphAccess::kWrite, t, checks, pipeline, kept);
  if (!compiled) return failed_answer(request, std::move(compiled.error()));
  bool early = false;
  if (request.index() == 0 || request.index() == 4) {
    if (std::optional<Error> refused = traversal::run_access_refusal(*compiled)) {
      return failed_answer(request, std::move(*refused));
    }
    compiled->access_checks = nullptr;
    // A result limit goes into the pipeline before it is planned.
    const bool limited = request.index() == 0 && std::get<0>(request).first.has_value();
    if (!limited && !graph.sets_option_defaults()) {
      const traversal::EarlyPlanOutcome planned = traversal::plan_before_lock(*compiled);
      early = planned == traversal::EarlyPlanOutcome::kMade;
      if (planned == traversal::EarlyPlanOutcome::kSpoiled) {
        compiled = traversal::compile_for_run(t, nullptr, traversal::GraphAccess::kWrite);
        if (!compiled) return failed_answer(request, std::move(compiled.error()));
      }
    }
  }
  graph::WriteGuard guard(graph, caller);
  if (!guard.owns_lock()) return failed_answer(request, traversal::caller_gave_up_error());
  if (const graph::ExecutionPolicy& policy = guard.graph().execution_policy();
      early && (!policy.defaults.empty() || !policy.locked.empty())) {
    compiled = traversal::compile_for_run(t, nullptr, traversal::GraphAccess::kWrite);
    if (!compiled) return failed_answer(request, std::move(compiled.error()));
  }
  compiled->graph = &guard.graph();
  return traversal::run_terminal(*compiled, std::move(request));
}

// The traversal's own `evaluationTimeout` as a deadline from now (the last
// setting wins, as in the run's options).
std::optional<traversal::RunDeadline> own_run_deadline(const traversal::compiler::ScriptGraphTraversalSource& t) {
  std::optional<traversal::ClockTime> timeout;
  for (const auto& [key, value] : t.options) {
    if (key.view() == traversal::kEvaluationTimeoutKey) timeout = traversal::evaluation_timeout_of(value);
  }
  if (!timeout) return std::nullopt;
  return traversal::run_deadline_from(traversal::monotonic_now(), *timeout);
}

}  // namespace

TerminalAnswer failed_answer(const TerminalRequest& request, Error error) {
  switch (request.index()) {
    case 0:
      return answer_at<0>(Result<std::vector<traversal::ResultItem>>(fail(std::move(error))));
    case 1:
      return answer_at<1>(Result<traversal::TraversalMetrics>(fail(std::move(error))));
    case 2: {
      traversal::ExecuteAnswer out;
      out.error = std::move(error);
      return answer_at<2>(std::move(out));
    }
    case 3:
      return answer_at<3>(Result<traversal::RenderOutcome>(fail(std::move(error))));
    case 4:
      return answer_at<4>(Status(fail(std::move(error))));
    default:
      return answer_at<5>(Result<std::shared_ptr<graph::SharedGraph>>(fail(std::move(error))));
  }
}

TerminalAnswer run_script_traversal(graph::SharedGraph& graph,
                                    const traversal::compiler::ScriptGraphTraversalSource& t,
                                    bool writes, TerminalRequest request,
                                    std::shared_ptr<const access::Authorizer> authorizer,
                                    std::optional<traversal::step::Pipeline> compiled,
                                    std::shared_ptr<traversal::KeptRecording> kept) {
  // The compiled traversal that reads the checks lives within run_on, so
  // they stay on this frame and are lent: no block is allocated for them
  // each terminal.
  const traversal::TraversalAccess own_checks = access_checks_of(t, std::move(authorizer));
  const traversal::TraversalAccess* const checks = &own_checks;
  const traversal::GraphAccess access =
      writes ? traversal::GraphAccess::kWrite : traversal::GraphAccess::kRead;
  // The lock is not re-entrant: a hold this thread already has is the run's
  // lock. A whole-script unit holds the write lock, so anything may run
  // under it; under a read hold only a traversal that does not write.
  if (graph::TraversalGraph* unit = unit_graph_of(graph)) {
    return run_on(*unit, access, t, std::move(request), checks, compiled, kept);
  }
  if (const graph::TraversalGraph* held = graph::graph_held_by_this_thread(graph)) {
    if (writes) {
      return failed_answer(request, error::make_error(error::TraverserError::QueryExecution{
                                        "terminal", "the graph is held for reading by this thread, "
                                                    "so a writing traversal cannot run here"}));
    }
    return run_on(const_cast<graph::TraversalGraph&>(*held), access, t, std::move(request),
                  checks, compiled, kept);
  }
  if (Status usable = graph::check_usable_after_fork(graph, writes); !usable) {
    return failed_answer(request, std::move(usable.error()));
  }
  // A traversal blocked behind another thread's run ends once its caller
  // gives up, or its own time-out passes, as it would running: its time
  // counts from here, the wait for the lock included.
  const traversal::ThreadRunDeadlineScope own_deadline(own_run_deadline(t));
  const traversal::CallerGaveUpCheck caller;
  if (writes) return run_writing(graph, caller, t, std::move(request), checks, compiled, kept);
  graph::ReadGuard guard(graph, caller);
  if (!guard.owns_lock()) return failed_answer(request, traversal::caller_gave_up_error());
  // Read access: the driver never writes through the pointer.
  return run_on(const_cast<graph::TraversalGraph&>(guard.graph()), access, t, std::move(request),
                checks, compiled, kept);
}

graph::SharedGraph& shared_empty_graph() {
  // Created once under the guard of a function-local static.
  static graph::SharedGraph empty;
  return empty;
}

}  // namespace knotwarden::script
