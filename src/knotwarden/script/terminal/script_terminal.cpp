#include "knotwarden/script/terminal/script_terminal.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/process_shared.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"
#include "knotwarden/engine/module/module_sharing.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/value_work_room.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/engine_errors.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/dynamic/result_values.hpp"
#include "knotwarden/script/source/schema_methods.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/terminal/result_types.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/run/kept_plans.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/work_allowance.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;

const AccessRecord* access_record(const ScriptGraphTraversalSource& t) {
  return source_run_context(t).get();
}

// The payload of the answer's expected alternative, or the mismatch error.
template <std::size_t I>
auto expect_answer(TerminalAnswer answer)
    -> std::remove_cvref_t<decltype(std::get<I>(std::declval<TerminalAnswer&>()))> {
  if (answer.index() != I) return fail(another_kind_of_answer());
  return std::move(std::get<I>(answer));
}

engine::EngineResult<const ScriptGraphTraversalSource*> receiver_of(std::span<Dynamic*> slots) {
  const ScriptGraphTraversalSource* t = slots.empty() ? nullptr : traversal_of(*slots[0]);
  if (t == nullptr) {
    return std::unexpected(raise_traverser_error(error::make_error(
        error::TraverserError::NotImplemented{"a terminal method called on something not a traversal"})));
  }
  return t;
}

}  // namespace

Error another_kind_of_answer() {
  return error::make_error(error::TraverserError::NotImplemented{
      "a script terminal answered with another kind of result"});
}

namespace {

// Whether a terminal takes the write lock, with the pipeline compiled to
// find out (none where no compile was needed, or where it failed: a
// recording that does not compile fails again in the run, where its error
// is answered; the read lock is enough for that). The run takes that
// pipeline instead of compiling the recording a second time.
// A recording the thread keeps (traversal/run/kept_plans.hpp) answers
// without a compile, and its run starts from what the thread kept.
struct WriteProbe {
  bool writes = false;
  std::optional<traversal::step::Pipeline> pipeline;
  std::shared_ptr<traversal::KeptRecording> kept;
};

WriteProbe probe_writes(const ScriptGraphTraversalSource& t) {
  const AccessRecord* record = access_record(t);
  if (record != nullptr && record->in_saved_query && !t.detached) return {};
  if (std::shared_ptr<traversal::KeptRecording> kept = traversal::kept_recording(t)) {
    const bool writes = kept->writes;
    return {writes, std::nullopt, std::move(kept)};
  }
  Result<traversal::step::Pipeline> probe = traversal::compiler::compile_pipeline(t, true);
  if (!probe) return {};
  const bool writes = traversal::pipeline_mutates(*probe);
  return {writes, std::move(*probe), nullptr};
}

// The pipeline keep_compiled_pipeline keeps, with a copy of the calls it
// was compiled from: the copy holds their nodes, so no other recording can
// come to stand at the same address while it is kept.
struct KeptPipeline {
  traversal::compiler::StepList calls;
  std::optional<traversal::step::Pipeline> pipeline;
  std::uint64_t taken = 0;
};

KeptPipeline& kept_pipeline() {
  thread_local KeptPipeline kept;
  return kept;
}

std::optional<traversal::step::Pipeline> take_kept_pipeline(const ScriptGraphTraversalSource& t) {
  KeptPipeline& kept = kept_pipeline();
  if (!kept.pipeline || !kept.calls.same_nodes(t.calls)) return std::nullopt;
  std::optional<traversal::step::Pipeline> out = std::move(kept.pipeline);
  kept.pipeline.reset();
  kept.calls = {};
  ++kept.taken;
  return out;
}

}  // namespace

void keep_compiled_pipeline(const ScriptGraphTraversalSource& traversal, traversal::step::Pipeline pipeline) {
  KeptPipeline& kept = kept_pipeline();
  kept.calls = traversal.calls;
  kept.pipeline = std::move(pipeline);
}

std::uint64_t kept_pipelines_taken_for_testing() { return kept_pipeline().taken; }

bool traversal_writes(const ScriptGraphTraversalSource& t) { return probe_writes(t).writes; }

namespace {

TerminalAnswer run_terminal_of_script(const ScriptGraphTraversalSource& t, TerminalRequest request);

}  // namespace

// What one traversal run costs at least, in the run's work budget, beside
// the work of the blocks it allocates: a loader's loop of a hundred thousand
// small traversals fits the default limit, while a loop of traversals that
// do nothing (ones that fail and are caught) still ends at it within
// seconds, since the fixed part of a run (its compile, plan, unit and
// answer) takes some thousands of operations' time.
constexpr std::uint64_t kTraversalRunWork = 64;

// What a traversal does for the script (its compile, plan, run and the
// answer or error it builds) counts against the script's operation limit,
// through the run's work budget: a fixed share per run and the work of the
// blocks it allocates (traversal::allocation_work). Otherwise a loop of a
// few operations that runs a traversal each turn (one that fails and is
// caught, say) is bounded by nothing but its operations, and does a
// thousand times their work. The run is held to what the budget has left
// while it runs, too, by the same measure: a run whose values double at
// each step would otherwise take minutes before it is charged.
TerminalAnswer script_terminal(const ScriptGraphTraversalSource& t, TerminalRequest request) {
  const base::ThreadAllocationCounters counted_before = base::thread_allocation_counters();
  std::optional<traversal::WorkAllowance> allowance;
  if (const std::optional<engine::ValueWorkRoom> room = engine::value_work_room()) {
    allowance = traversal::WorkAllowance{room->room > kTraversalRunWork ? room->room - kTraversalRunWork : 0,
                                         room->operations_limit};
  }
  const traversal::ThreadWorkAllowanceScope held(allowance);
  // A run from the thread's kept plans is charged as if it had made them.
  const traversal::KeptPlanAllocations kept_before = traversal::kept_plan_allocations();
  TerminalAnswer answer = run_terminal_of_script(t, std::move(request));
  const traversal::KeptPlanAllocations kept_after = traversal::kept_plan_allocations();
  const base::ThreadAllocationCounters counted_after = base::thread_allocation_counters();
  const std::uint64_t allocated =
      base::charged_allocations(counted_after) - base::charged_allocations(counted_before);
  const std::uint64_t uncharged = kept_after.uncharged - kept_before.uncharged;
  const std::uint64_t bytes = base::charged_bytes(counted_after) - base::charged_bytes(counted_before);
  engine::count_value_work(kTraversalRunWork +
                           traversal::allocation_work(allocated > uncharged ? allocated - uncharged : 0, bytes) +
                           (kept_after.skipped - kept_before.skipped));
  return answer;
}

namespace {

TerminalAnswer run_terminal_of_script(const ScriptGraphTraversalSource& t, TerminalRequest request) {
  WriteProbe probe = probe_writes(t);
  if (!probe.pipeline && !probe.kept) probe.pipeline = take_kept_pipeline(t);
  const AccessRecord* record = access_record(t);
  std::shared_ptr<const access::Authorizer> authorizer =
      record != nullptr ? record->authorizer : nullptr;
  // An anonymous traversal runs apart from every graph of the script, even
  // when its value carries one: what it writes is never seen again.
  if (std::shared_ptr<graph::SharedGraph> own = t.anonymous ? nullptr : source_graph(t)) {
    return run_script_traversal(*own, t, probe.writes, std::move(request), std::move(authorizer),
                                std::move(probe.pipeline), probe.kept);
  }
  if (probe.writes) {
    // Results that refer to it keep their own share of it.
    const std::shared_ptr<graph::SharedGraph> fresh = graph::SharedGraph::make();
    return run_script_traversal(*fresh, t, true, std::move(request), std::move(authorizer),
                                std::move(probe.pipeline), probe.kept);
  }
  return run_script_traversal(shared_empty_graph(), t, false, std::move(request), std::move(authorizer),
                              std::move(probe.pipeline), probe.kept);
}

}  // namespace

std::optional<ListLimits> list_limits_of_call(const engine::CallContext* ctx) {
  if (ctx == nullptr) return std::nullopt;
  ListLimits limits{engine::data_limits_of(ctx->engine), std::nullopt};
  if (ctx->engine.max_run_memory != 0 && ctx->run_state != nullptr) {
    limits.memory_room = engine::run_memory_room(ctx->engine, *ctx->run_state);
  }
  return limits;
}

namespace {

// Weighs a terminal's list for the script as the run makes it (ListLimits),
// to the outcome the engine's check of the whole list would give: string
// bytes first, then array items, then map entries, each over the whole
// list. Once strings pass their limit nothing that follows can change that
// refusal, and the run stops. Once arrays or maps pass theirs the list is
// refused too, but the strings of the items still to come may yet make it
// the string refusal: the run goes on weighing them without keeping any.
// The items kept count against the run's memory bound. Lives on the
// terminal's stack for the one run it weighs.
class ListWeigher final : public traversal::AnswerWeigher {
 public:
  explicit ListWeigher(const ListLimits& limits)
      : limits_(limits),
        base_(base::thread_allocation_counters().current_bytes),
        most_{or_most(limits.data.arrays), or_most(limits.data.maps), or_most(limits.data.strings)} {}
  ListWeigher(const ListWeigher&) = delete;
  ListWeigher& operator=(const ListWeigher&) = delete;

  Result<bool> weigh(const traversal::ResultItem& item) override {
    ++sizes_.arrays;
    const value::Value* v = std::get_if<value::Value>(&item);
    if (v == nullptr) {
      ++sizes_.values;  // a graph: a custom value, not entered
    } else if (v->kind() == value::ValueKind::String) {
      ++sizes_.values;  // the commonest item, weighed here
      sizes_.strings += v->as_string()->view().size();
    } else {
      add_plain_value_sizes(*v, sizes_, stack_);
    }
    if (sizes_.strings > most_.strings) {
      return fail(refuse(
          engine::check_data_size(limits_.data, engine::DataSizes{sizes_.arrays, sizes_.maps, sizes_.strings})
              .error()));
    }
    if (dropping_) return false;
    if (sizes_.arrays > most_.arrays || sizes_.maps > most_.maps) {
      dropping_ = true;
      return false;
    }
    if (limits_.memory_room && base::thread_bytes_held_since(base_) > *limits_.memory_room) {
      return fail(refuse(
          engine::eval_error_with(engine::EvalErrorKind::ErrorDataTooLarge, std::string(engine::kRunMemoryText))));
    }
    return true;
  }

  Error refusal() override {
    engine::EngineResult<void> whole =
        engine::check_data_size(limits_.data, engine::DataSizes{sizes_.arrays, sizes_.maps, sizes_.strings});
    return refuse(whole ? engine::eval_error_with(engine::EvalErrorKind::ErrorDataTooLarge, "Size of array/BLOB")
                        : std::move(whole.error()));
  }

  // What the items weigh, as the list's own fill counts it.
  const engine::ArrayFill::Sizes& sizes() const { return sizes_; }
  // The refusal that stopped the run, once; none when it did not stop it.
  std::optional<engine::EvalError> take_refusal() { return std::exchange(refusal_, std::nullopt); }

 private:
  // A limit as the most a total may reach.
  static std::uint64_t or_most(std::uint64_t limit) { return limit != 0 ? limit : ~std::uint64_t{0}; }

  // Keeps the engine's refusal for the script and answers the run the
  // limit's own error, for the run to stop with.
  Error refuse(engine::EvalError refusal) {
    const ScriptLimits named{0, limits_.data.strings, limits_.data.arrays, limits_.data.maps, 32, 128};
    std::optional<Error> stop = limit_option_name(*refusal, named);
    refusal_ = std::move(refusal);
    return stop ? std::move(*stop) : another_kind_of_answer();
  }

  const ListLimits& limits_;
  const std::int64_t base_;
  const engine::DataSizes most_;
  engine::ArrayFill::Sizes sizes_;
  // Reused by every item: the run's allocations count as its work.
  std::vector<const value::Value*> stack_;
  bool dropping_ = false;
  std::optional<engine::EvalError> refusal_;
};

engine::EngineResult<std::vector<traversal::ResultItem>> list_items(const ScriptGraphTraversalSource& t,
                                                                    ListWeigher* weigher = nullptr) {
  traversal::terminal::ToList request;
  request.weigh = weigher;
  Result<std::vector<traversal::ResultItem>> items = expect_answer<0>(script_terminal(t, std::move(request)));
  if (!items) {
    if (weigher != nullptr) {
      if (std::optional<engine::EvalError> refusal = weigher->take_refusal()) return std::unexpected(std::move(*refusal));
    }
    return std::unexpected(raise_traverser_error(std::move(items.error())));
  }
  return std::move(*items);
}

// The plain values of a list as the script takes them: weighed already
// when a weigher made them.
Dynamic plain_list_of(value::ValueList list, const ListWeigher* weigher) {
  return weigher != nullptr ? plain_list_value(std::move(list), weigher->sizes()) : plain_list_value(std::move(list));
}

bool all_plain(const std::vector<traversal::ResultItem>& items) {
  return std::all_of(items.begin(), items.end(),
                     [](const traversal::ResultItem& item) { return std::holds_alternative<value::Value>(item); });
}

std::vector<Dynamic> items_to_dynamic(std::vector<traversal::ResultItem> items, const ScriptGraphTraversalSource& t) {
  std::vector<Dynamic> out;
  out.reserve(items.size());
  for (traversal::ResultItem& item : items) out.push_back(result_item_to_dynamic(std::move(item), t));
  return out;
}

}  // namespace

engine::EngineResult<std::vector<Dynamic>> to_list_terminal(const ScriptGraphTraversalSource& t) {
  KW_ASSIGN_OR_RETURN(std::vector<traversal::ResultItem> items, list_items(t));
  return items_to_dynamic(std::move(items), t);
}

engine::EvalResult to_list_for_host(const ScriptGraphTraversalSource& t) {
  KW_ASSIGN_OR_RETURN(std::vector<traversal::ResultItem> items, list_items(t));
  if (!all_plain(items)) return Dynamic::from_array(items_to_dynamic(std::move(items), t));
  value::ValueList list;
  list.reserve(items.size());
  for (traversal::ResultItem& item : items) list.push_back(std::get<value::Value>(std::move(item)));
  return engine::make_custom(PlainResults{value::Value::list(std::move(list))});
}

engine::EvalResult next_terminal(const ScriptGraphTraversalSource& t) {
  Result<std::vector<traversal::ResultItem>> items =
      expect_answer<0>(script_terminal(t, traversal::terminal::ToList{1}));
  if (!items) return std::unexpected(raise_traverser_error(std::move(items.error())));
  if (items->empty()) return Dynamic::unit();
  // A list (a fold's) is made engine values only when the script reads it,
  // as to_list's own list is: returned as it is, it goes to the host as the
  // plain values it was.
  if (auto* v = std::get_if<value::Value>(&items->front()); v != nullptr && v->is_list()) {
    return plain_list_value(std::move(*v->as_list()));
  }
  return result_item_to_dynamic(std::move(items->front()), t);
}

engine::EngineResult<void> iterate_terminal(const ScriptGraphTraversalSource& t) {
  Status done = expect_answer<4>(script_terminal(t, traversal::terminal::Iterate{}));
  if (!done) return std::unexpected(raise_traverser_error(std::move(done.error())));
  return {};
}

engine::EngineResult<ScriptGraphTraversalSource> to_graph_terminal(const ScriptGraphTraversalSource& t) {
  Result<std::shared_ptr<graph::SharedGraph>> made =
      expect_answer<5>(script_terminal(t, traversal::terminal::ToGraph{}));
  if (!made) return std::unexpected(raise_traverser_error(std::move(made.error())));
  // A graph the run built is the script's own; one of the host's graphs
  // (a subgraph target it handed in) stays the host's.
  const std::vector<std::shared_ptr<graph::SharedGraph>> hosts = host_graphs_of_source(t);
  const bool own = std::find(hosts.begin(), hosts.end(), *made) == hosts.end();
  return graph_source(source_run_context(t), std::move(*made), own);
}

namespace {

// A list of plain values becomes engine values only when the script reads
// it: returned as it is, it goes to the host as the plain values it was.
engine::EvalResult call_to_list(const engine::CallContext* ctx, std::span<Dynamic*> slots) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, receiver_of(slots));
  const std::optional<ListLimits> limits = list_limits_of_call(ctx);
  std::optional<ListWeigher> weigher;
  if (limits) weigher.emplace(*limits);
  KW_ASSIGN_OR_RETURN(std::vector<traversal::ResultItem> items, list_items(*t, weigher ? &*weigher : nullptr));
  if (!all_plain(items)) return Dynamic::from_array(items_to_dynamic(std::move(items), *t));
  value::ValueList list;
  list.reserve(items.size());
  for (traversal::ResultItem& item : items) list.push_back(std::get<value::Value>(std::move(item)));
  return plain_list_of(std::move(list), weigher ? &*weigher : nullptr);
}

engine::EvalResult call_next(const engine::CallContext*, std::span<Dynamic*> slots) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, receiver_of(slots));
  return next_terminal(*t);
}

engine::EvalResult call_iterate(const engine::CallContext*, std::span<Dynamic*> slots) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, receiver_of(slots));
  KW_TRY(iterate_terminal(*t));
  return Dynamic::unit();
}

engine::EvalResult call_to_graph(const engine::CallContext*, std::span<Dynamic*> slots) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, receiver_of(slots));
  KW_ASSIGN_OR_RETURN(ScriptGraphTraversalSource made, to_graph_terminal(*t));
  return traversal_value(std::move(made));
}

engine::NativeRow terminal_row(std::string_view name, std::string_view alias, engine::NativeFn fn,
                               std::string_view help) {
  return traversal_method_row(name, alias, {}, std::move(fn), help);
}

// to_list reads the run's limits from its context, to hold its list to
// them as it is made.
engine::NativeRow list_terminal_row(std::string_view name, std::string_view alias, engine::NativeFn fn,
                                    std::string_view help) {
  engine::NativeRow row = terminal_row(name, alias, std::move(fn), help);
  row.flags.wants_context = true;
  return row;
}

}  // namespace

std::vector<engine::NativeRefusal> register_terminal_rows(engine::Module& module) {
  const engine::NativeRow rows[] = {
      list_terminal_row("to_list", "toList", call_to_list, "Runs the traversal and returns every result."),
      terminal_row("next", {}, call_next, "Runs the traversal and returns its first result, or ()."),
      terminal_row("iterate", {}, call_iterate, "Runs the traversal for its side effects."),
      terminal_row("to_graph", "toGraph", call_to_graph,
                   "Runs the traversal and returns a source over the graph its edges make."),
  };
  return engine::register_natives(module, rows);
}

namespace {

std::shared_ptr<const engine::Module> build_terminal_module() {
  auto m = std::make_shared<engine::Module>();
  // A refused row is a registrar's bug that the tests catch; a thread
  // whose module did not build installs none, so every terminal fails
  // loudly instead of a few going missing.
  if (!register_terminal_rows(*m).empty() || !register_result_rows(*m).empty() ||
      !register_schema_methods(*m).empty()) {
    return nullptr;
  }
  m->build_index();
  return m;
}

bool terminal_module_shareable(const std::shared_ptr<const engine::Module>& m) {
  return m != nullptr && engine::reads_change_nothing(*m);
}

// Built once per process and read by every thread: its natives keep no
// engine value (plain function pointers, or lambdas that hold one, a
// render format or a result method's body without captures).
using SharedTerminalModule = base::ProcessShared<&build_terminal_module, &terminal_module_shareable>;

}  // namespace

void terminal_api_registrar(RegistrationEngine& registry) {
  if (const std::shared_ptr<const engine::Module>& module = SharedTerminalModule::get(); module != nullptr) {
    registry.install_global(module);
  }
  registry.note_graph_methods(schema_method_rows());
}

}  // namespace knotwarden::script
