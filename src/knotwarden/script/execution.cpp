#include "knotwarden/script/execution.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/engine_errors.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/run_source.hpp"
#include "knotwarden/script/scope.hpp"
#include "knotwarden/script/source/graph_sources.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/memory_budget.hpp"

namespace knotwarden::script {

namespace {

const value::PropertyMap& params_of(const ScriptRunInput& in) {
  static const value::PropertyMap kNoParams;
  return in.params != nullptr ? *in.params : kNoParams;
}

engine::EvalError out_of_memory_error() {
  return raise_recorded_error(error::make_error(error::TraverserError::QueryExecution{
      "a script run", "the run ran out of memory; nothing it did in a unit of its own was kept"}));
}

// The scripts this thread compiled, by text: a job that runs the same text
// again (its parameters come apart from it) skips the parse. A run only
// reads its tree. A tree depends on the text and on the limits the parser
// reads (the thread's modules and the engine's language settings do not
// change), so an entry answers only for the limits and the optimizing level
// it was compiled under, with or without the engine's shortcuts.
// Failed compiles are not kept. Bounded: texts up to 8 KiB, and when 256
// entries or 256 KiB of text are held, the cache starts over.
class CompiledScripts {
 public:
  engine::EngineResult<std::shared_ptr<const engine::Ast>> compile(engine::Engine& engine, std::string_view text,
                                                                   const ScriptLimits& limits) {
    if (auto it = entries_.find(text);
        it != entries_.end() && it->second.limits == limits && it->second.level == engine.optimization_level &&
        it->second.fast_roads == engine.fast_roads) {
      return it->second.ast;
    }
    auto ast = engine::compile(engine, text);
    if (!ast) return std::unexpected(std::move(ast.error()));
    auto shared = std::make_shared<const engine::Ast>(std::move(*ast));
    if (text.size() > kMaxText) return shared;
    if (entries_.size() >= kMaxEntries || held_bytes_ + text.size() > kMaxBytes) {
      entries_.clear();
      held_bytes_ = 0;
    }
    auto [it, inserted] = entries_.try_emplace(std::string(text));
    if (inserted) held_bytes_ += text.size();
    it->second = Entry{limits, engine.optimization_level, engine.fast_roads, shared};
    return shared;
  }

 private:
  static constexpr std::size_t kMaxText = 8 * 1024;
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Entry {
    ScriptLimits limits;
    engine::OptLevel level;
    bool fast_roads;  // the parser takes a road of its own for some shapes
    std::shared_ptr<const engine::Ast> ast;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  std::size_t held_bytes_ = 0;
};

thread_local CompiledScripts t_compiled_scripts;

// The bound of a run's memory: the room the graph's memory budget
// (`memory.limit`, read as a traversal of the graph reads it) leaves above
// the graph's own footprint when the run starts, as the bytes the run's
// thread may add (what other graphs of the process hold is theirs). Only
// where the counting allocator feeds the process total: the
// engine measures the run by the same counters, so without them nothing is
// bounded. A setting the traversals refuse bounds nothing here; they report
// it themselves.
struct RunMemoryBound {
  std::uint64_t bytes = 0;  // 0: none
  std::uint64_t limit = 0;  // the budget it came from
};

// None when the caller gave up while the run waited for the graph's lock.
std::optional<RunMemoryBound> run_memory_bound(const graph::SharedGraph& shared) {
  if (!base::allocations_counted()) return RunMemoryBound{};
  std::uint64_t held = 0;
  const auto budget_of = [&held](const graph::TraversalGraph& g) -> std::optional<std::uint64_t> {
    // Most graphs set no option of their own: no budget then, and nothing
    // to look up.
    const graph::ExecutionPolicy& policy = g.execution_policy();
    if (policy.defaults.empty()) return std::nullopt;
    Result<std::optional<std::uint64_t>> limit = traversal::parse_memory_option(value::PropertyMap(), policy);
    if (!limit || !*limit) return std::nullopt;
    held = g.memory_total_bytes();
    return *limit;
  };
  std::optional<std::uint64_t> limit;
  // A whole-script unit holds the graph's lock on this thread already.
  if (const graph::TraversalGraph* own = graph::graph_held_by_this_thread(shared)) {
    limit = budget_of(*own);
  } else if (!shared.sets_option_defaults()) {
    // Nothing to look up: the run does not queue for the lock twice (here
    // and again for its own work) behind the writers of other threads.
    return RunMemoryBound{};
  } else {
    // Behind another thread's atomic run, the wait ends once the caller
    // gives up, as the run would running.
    const graph::ReadGuard guard(shared, traversal::CallerGaveUpCheck());
    if (!guard.owns_lock()) return std::nullopt;
    limit = budget_of(guard.graph());
  }
  if (!limit) return RunMemoryBound{};
  // A graph already over its budget leaves the run no room at all.
  return RunMemoryBound{*limit > held ? *limit - held : 1, *limit};
}

// Steps 1 to 7 of every run: engine, run context, `g`, scope, parameters,
// compile, evaluate. The engine and scope end with this call (back to the
// thread's spares).
RunResult evaluate_in_scope(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in) {
  // Before anything reads the graph: one inherited through fork() may be
  // held for writing by a thread this process does not have.
  if (!graph::graph_held_by_this_thread(*graph)) {
    if (Status usable = graph::check_usable_after_fork(*graph, false); !usable) {
      return std::unexpected(raise_recorded_error(std::move(usable.error())));
    }
  }
  RunEngine run_engine(in.limits, in.authorizer);
  engine::Engine& engine = run_engine.get();
  engine.optimization_level = in.optimization_level;
  engine.fast_roads = in.fast_roads;
  const std::optional<RunMemoryBound> bound = run_memory_bound(*graph);
  if (!bound) return std::unexpected(raise_recorded_error(traversal::caller_gave_up_error()));
  const RunMemoryBound memory = *bound;
  engine.max_run_memory = memory.bytes;
  // The run context reads its value depth as 128; where that is the
  // run's limit, the engine's record says the same and serves as it.
  const SharedAccess run_context = in.limits.value_depth_in_force() == value_depth_in_force(0)
                                       ? engine_access_of(engine)
                                       : new_engine_access(in.authorizer);
  // `g` is made in the box the thread's kept scope holds for it, through
  // the context the last run left there, not boxed and bound anew each run.
  RunScope run_scope(RunScope::HostGraph{graph}, run_context);
  engine::VariableScope& scope = run_scope.get();
  if (auto bound = run_scope.bind_params(params_of(in), in.limits.value_depth_in_force()); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // The text is the run's too: one longer than the room the budget leaves
  // (a comment of a hundred megabytes) is refused before it is read.
  const auto past_budget = [&] {
    return std::unexpected(engine_error_to_traverser_error(
        engine::eval_error_with(engine::EvalErrorKind::ErrorDataTooLarge, std::string(engine::kRunMemoryText)),
        in.limits, memory.limit));
  };
  if (memory.bytes != 0 && in.script.size() > memory.bytes) return past_budget();
  const std::int64_t bytes_before_compile = base::thread_allocation_counters().current_bytes;
  auto ast = t_compiled_scripts.compile(engine, in.script, in.limits);
  // (A compile past the budget says the budget, as a run past it does.)
  if (!ast) {
    return std::unexpected(engine_error_to_traverser_error(std::move(ast.error()), in.limits, memory.limit));
  }
  // The compiled script is the run's as much as what it makes: a script
  // whose tree alone takes more than the room the budget leaves fails as a
  // run past it would.
  if (memory.bytes != 0 &&
      base::thread_allocation_counters().current_bytes - bytes_before_compile >
          static_cast<std::int64_t>(memory.bytes)) {
    return past_budget();
  }
  RunResult r = engine::run_ast_with_scope(engine, **ast, scope);
  if (!r) return std::unexpected(engine_error_to_traverser_error(std::move(r.error()), in.limits, memory.limit));
  return r;
}

RunResult evaluate(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in) {
  // The graph files the run reads, each read once (GraphSource::file).
  const FileGraphScope files;
  RunResult r = evaluate_in_scope(graph, in);
  // With the run's scope gone, closures stored in the variables they
  // capture are kept alive by their cycles alone (the value answered holds
  // its own cells, which stay).
  engine::collect_shared_cycles();
  return r;
}

engine::EvalError value_depth_refusal(std::uint64_t stored) {
  const std::uint64_t limit = value_depth_in_force(stored);
  return raise_recorded_error(
      error::make_error(error::TraverserError::ResourceLimitExceeded{std::string(kValueDepthOption), limit, {}}));
}

// The whole script as one unit of `shared`, under its write lock: `body` runs
// with the held graph registered as the unit's access. Commits when `dry`
// is false and the body succeeded; otherwise rolls back. A dry run's change
// set goes to `changes`.
template <typename Body>
RunResult run_in_whole_script_unit(graph::SharedGraph& shared, bool dry, graph::ChangeSet* changes, Body&& body) {
  if (Status usable = graph::check_usable_after_fork(shared, true); !usable) {
    return std::unexpected(raise_recorded_error(std::move(usable.error())));
  }
  // A run blocked behind another thread's atomic run, or behind the readers
  // inside, ends once its caller gives up, as it would running.
  graph::WriteGuard guard(shared, traversal::CallerGaveUpCheck());
  if (!guard.owns_lock()) {
    return std::unexpected(raise_recorded_error(traversal::caller_gave_up_error()));
  }
  graph::TraversalGraph& held = guard.graph();
  const std::uint64_t start = held.begin_unit();
  RunResult result;
  bool faulted = false;
  bool out_of_memory = false;
  {
    UnitGraphRegistration unit(shared, held);
    try {
      result = body();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (...) {
      faulted = true;
    }
  }
  if (faulted || out_of_memory) {
    held.rollback_unit(start, graph::RollbackReason::failed(std::string(graph::kPanicRollbackMessage)));
    if (out_of_memory) return std::unexpected(out_of_memory_error());
    return std::unexpected(raise_recorded_error(graph::internal_unit_fault("a whole-script unit")));
  }
  if (dry) {
    graph::ChangeSet captured = held.finish_dry_run(start);
    if (changes != nullptr) *changes = std::move(captured);
    return result;
  }
  // The caller gave up on the run (an interrupt, or its deadline passed):
  // nothing of it may commit, however far the script got, even when it
  // ended before a check saw it: the caller was promised an answer by then,
  // and a late commit would be one it never hears of.
  if (result) {
    if (const std::optional<traversal::Interruption> why = traversal::thread_caller_gave_up()) {
      result = std::unexpected(raise_recorded_error(traversal::interruption_error(*why)));
    }
  }
  if (!result) {
    held.rollback_unit(start, graph::RollbackReason::failed(result.error()->message()));
    return result;
  }
  if (Status committed = held.commit_unit(start); !committed) {
    return std::unexpected(raise_recorded_error(std::move(committed.error())));
  }
  return result;
}

// What the walkers of result values keep on their explicit stacks.
struct LocatedValue {
  const engine::Dynamic* value;
  std::string location;
};

}  // namespace

RunResult run_script_plain(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in) {
  try {
    return evaluate(graph, in);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

RunResult eval_value_with_limits(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in) {
  RunResult r = evaluate(graph, in);
  if (!r) return r;
  if (dynamic_depth_exceeds(*r, in.limits.value_depth_in_force())) {
    return std::unexpected(value_depth_refusal(in.limits.max_value_depth));
  }
  if (std::optional<std::string> at = find_returned_closure(*r)) {
    Error refusal = error::box_script_error(error::ScriptError::ReturnedClosure{std::move(*at)});
    return std::unexpected(raise_recorded_error(std::move(refusal)));
  }
  return r;
}

RunResult eval_value_atomic(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in) {
  return run_in_whole_script_unit(*graph, false, nullptr, [&] { return eval_value_with_limits(graph, in); });
}

namespace {

// A traversal the script returns runs once the script has ended, outside
// the budget its run counted value work in: it gets a budget of the size
// the run's own has (value_work_limit_for), so that it
// stops at the operation limit where the same traversal ended by a
// to_list() inside a script of nothing else does.
RunResult returned_results(engine::Dynamic v, const ScriptRunInput& in, ResultFor taker) {
  std::uint64_t operations = 0;
  const std::uint64_t limit = in.limits.max_operations;
  const engine::ValueWorkBudget budget(&operations, engine::value_work_limit_for(limit), limit);
  // A returned value passes no native's check of its size: its lists are
  // not held to the script's data-size limits.
  return result_to_dynamic_checked(std::move(v), in.limits.max_value_depth, taker);
}

}  // namespace

engine::EngineResult<DryRunAnswer> dry_run_script(const std::shared_ptr<graph::SharedGraph>& graph,
                                                  const ScriptRunInput& in, ResultFor taker) {
  DryRunAnswer answer;
  RunResult r = run_in_whole_script_unit(*graph, true, &answer.changes, [&]() -> RunResult {
    RunResult v = eval_value_with_limits(graph, in);
    if (!v) return v;
    // Returned traversals run inside the unit, against what it changed.
    return returned_results(std::move(*v), in, taker);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  answer.value = std::move(*r);
  return answer;
}

RunResult script_job_body(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in, bool atomic,
                          ResultFor taker) {
  // The job answers once the graph's lock is let go: its commits wait for
  // their syncs here, where the commits of other threads can share them.
  graph::AcknowledgeAfterUnlock acknowledged;
  RunResult r = atomic ? eval_value_atomic(graph, in) : run_script_plain(graph, in);
  if (r) r = returned_results(std::move(*r), in, taker);
  Status durable = acknowledged.wait();
  if (r && !durable) return std::unexpected(raise_recorded_error(std::move(durable.error())));
  return r;
}

std::optional<std::string> find_returned_closure(const engine::Dynamic& v, std::string_view location) {
  std::vector<LocatedValue> todo;
  todo.push_back({&v, std::string(location)});
  while (!todo.empty()) {
    LocatedValue at = std::move(todo.back());
    todo.pop_back();
    const engine::Dynamic* d = at.value;
    while (d->tag() == engine::DynamicTag::Shared) {
      const engine::SharedCell& cell = d->as_shared();
      if (cell.borrow < 0) break;  // being written: nothing to see
      d = &cell.value;
    }
    if (d->tag() == engine::DynamicTag::FnPtr) return at.location;
    if (unread_plain_list(*d) != nullptr) continue;  // plain values hold no function
    const std::string base = at.location == "the result" ? std::string("result") : at.location;
    if (d->tag() == engine::DynamicTag::Array) {
      const engine::Array& items = d->as_array();
      for (std::size_t i = items.size(); i-- > 0;) {
        todo.push_back({&items[i], base + "[" + std::to_string(i) + "]"});
      }
    } else if (d->tag() == engine::DynamicTag::Map) {
      const engine::Map& entries = d->as_map();
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        todo.push_back({&it->second, base + "." + std::string(it->first.view())});
      }
    }
  }
  return std::nullopt;
}

RunResult result_to_dynamic_checked(engine::Dynamic v, std::uint64_t stored_max_value_depth, ResultFor taker) {
  if (dynamic_depth_exceeds(v, value_depth_in_force(stored_max_value_depth))) {
    return std::unexpected(value_depth_refusal(stored_max_value_depth));
  }
  if (taker == ResultFor::kHost) {
    engine::Dynamic* d = &v;
    while (d->tag() == engine::DynamicTag::Shared && d->as_shared().borrow == 0) d = &d->as_shared_mut().value;
    if (is_run_source(*d)) return run_source_for_host(*d);
    // A terminal's list that the script never read leaves as the plain
    // values it was made from.
    if (value::ValueList* unread = unread_plain_list(*d)) {
      return engine::make_custom(PlainResults{value::Value::list(std::move(*unread))});
    }
  }
  return run_returned_traversals(std::move(v));
}

RunResult run_returned_traversals(engine::Dynamic v) {
  if (!holds_nested_values(v)) return v;
  std::vector<engine::Dynamic*> todo{&v};
  while (!todo.empty()) {
    engine::Dynamic* d = todo.back();
    todo.pop_back();
    while (d->tag() == engine::DynamicTag::Shared) {
      engine::SharedCell& cell = d->as_shared_mut();
      if (cell.borrow != 0) break;
      d = &cell.value;
    }
    if (is_run_source(*d)) {
      auto results = run_source_to_list(*d);
      if (!results) return std::unexpected(std::move(results.error()));
      *d = std::move(*results);
    } else if (unread_plain_list(*d) != nullptr) {
      // Plain values hold no traversal.
    } else if (d->tag() == engine::DynamicTag::Array) {
      engine::Array& items = d->as_array_mut();
      for (std::size_t i = items.size(); i-- > 0;) todo.push_back(&items[i]);
    } else if (d->tag() == engine::DynamicTag::Map) {
      engine::Map& entries = d->as_map_mut();
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) todo.push_back(&it->second);
    }
  }
  return v;
}

}  // namespace knotwarden::script
