#include "knotwarden/python/script_job.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/saved_query/saved_query.hpp"
#include "knotwarden/script/terminal/execution.hpp"
#include "knotwarden/script/terminal/render_terminal.hpp"
#include "knotwarden/traversal/run/metrics.hpp"

namespace knotwarden::python {

namespace {

bool is_plain_scalar(engine::DynamicTag t) {
  switch (t) {
    case engine::DynamicTag::Unit:
    case engine::DynamicTag::Bool:
    case engine::DynamicTag::Int:
    case engine::DynamicTag::Float:
    case engine::DynamicTag::Str: return true;
    default: return false;
  }
}

// One walk over a result on its way to plain data: replaces, in place, the
// records that reach Python by a plain form (an execution by its map, a
// profile by its map, a rendered text by its text) and finds the first
// value that has no plain-data form. A rendered text that stands for an
// error is raised instead, wherever it lies: its text is the failure, not
// data, and it outranks a value that has no plain form. Walks with an
// explicit stack (results may nest as deep as the caller's raised limits
// allow).
std::optional<JobAnswer> settle_result(engine::Dynamic& root) {
  if (is_plain_scalar(root.tag())) return std::nullopt;
  std::optional<std::string> unsupported;
  std::vector<engine::Dynamic*> todo{&root};
  while (!todo.empty()) {
    engine::Dynamic* d = todo.back();
    todo.pop_back();
    while (d->tag() == engine::DynamicTag::Shared && d->as_shared().borrow >= 0) d = &d->as_shared_mut().value;
    if (is_plain_scalar(d->tag())) continue;
    switch (d->tag()) {
      case engine::DynamicTag::Array:
        // A list that was never read holds plain values only.
        if (script::unread_plain_list(*d) != nullptr) break;
        for (engine::Dynamic& item : d->as_array_mut()) todo.push_back(&item);
        break;
      case engine::DynamicTag::Map:
        for (auto& [key, item] : d->as_map_mut()) todo.push_back(&item);
        break;
      case engine::DynamicTag::Custom:
        if (const auto* x = engine::custom_data<script::ScriptExecution>(*d)) {
          engine::Dynamic map = script::execution_to_map(*x);
          *d = std::move(map);
          todo.push_back(d);
        } else if (const auto* m = engine::custom_data<traversal::TraversalMetrics>(*d)) {
          engine::Dynamic map = script::value_to_dynamic(traversal::traversal_metrics_to_map(*m));
          *d = std::move(map);
        } else if (const auto* r = engine::custom_data<script::RenderedText>(*d)) {
          if (r->is_error()) return JobAnswer{error::hand_over_traverser_error(*r->error), std::nullopt};
          engine::Dynamic text = engine::Dynamic::from_string(engine::ImmutableString(r->text));
          *d = std::move(text);
        } else if (engine::custom_data<script::ScriptUuid>(*d) == nullptr &&
                   engine::custom_data<script::ScriptMap>(*d) == nullptr && !unsupported) {
          unsupported = script::friendly_type_name_of(*d);
        }
        break;
      default:
        if (!unsupported) unsupported = script::friendly_type_name_of(*d);
        break;
    }
  }
  if (unsupported) return JobAnswer{JobAnswer::Unsupported{std::move(*unsupported)}, std::nullopt};
  return std::nullopt;
}

JobAnswer value_answer(engine::Dynamic v) {
  if (v.tag() == engine::DynamicTag::Custom) {
    if (auto* plain = v.as_custom_mut().as_value_mut().get<script::PlainResults>()) {
      return JobAnswer{JobAnswer::Value{std::move(plain->list), true}, std::nullopt};
    }
  }
  if (std::optional<JobAnswer> settled = settle_result(v)) return std::move(*settled);
  std::optional<value::Value> plain =
      script::dynamic_to_value(std::move(v), std::numeric_limits<std::uint64_t>::max());
  if (!plain) {
    return error_answer(error::make_error(error::TraverserError::QueryExecution{
        "the script's result", "the result could not be converted to plain data"}));
  }
  return JobAnswer{JobAnswer::Value{std::move(*plain)}, std::nullopt};
}

// The hand-over of a run's engine error. An error the program raised is
// handed over from its record, so its kinds choose the exception; any other
// engine error (a script's own `throw` included) is a plain KnotwardenError
// whose message is the engine's text, never split at a "Help: " a script
// may have written.
JobAnswer engine_error_answer(const engine::EvalAltResult& e) {
  if (std::optional<Error> record = script::raised_record_of(e)) {
    JobAnswer answer = error_answer(*record);
    // Where it passed out of saved queries, which the record cannot tell.
    if (std::optional<std::string> lines = script::saved_query_context_lines(e)) {
      std::get<error::ErrorHandOver>(answer.outcome).message += "\n" + *lines;
    }
    return answer;
  }
  error::ErrorHandOver hand_over;
  hand_over.message = e.message();
  hand_over.error_class = error::engine_error_class(e.kind);
  return JobAnswer{std::move(hand_over), std::nullopt};
}

script::ScriptRunInput run_input(const ScriptJob& job) {
  return script::ScriptRunInput{job.script.view(), &job.params, job.limits, job.authorizer};
}

}  // namespace

JobAnswer error_answer(const Error& error) {
  return JobAnswer{error::hand_over_traverser_error(*error), std::nullopt};
}

JobAnswer run_script_job(ScriptJob& job) {
  const traversal::ThreadCancelFlagScope cancel(job.cancel);
  const traversal::ThreadRunDeadlineScope deadline(job.deadline);
  const script::RaisedErrorScope raised;
  script::RunResult r = script::script_job_body(job.graph, run_input(job), job.atomic, script::ResultFor::kHost);
  if (!r) return engine_error_answer(*r.error());
  return value_answer(std::move(*r));
}

JobAnswer run_dry_run_job(ScriptJob& job) {
  const traversal::ThreadCancelFlagScope cancel(job.cancel);
  const traversal::ThreadRunDeadlineScope deadline(job.deadline);
  const script::RaisedErrorScope raised;
  auto r = script::dry_run_script(job.graph, run_input(job), script::ResultFor::kHost);
  if (!r) return engine_error_answer(*r.error());
  JobAnswer answer = value_answer(std::move(r->value));
  if (!std::holds_alternative<JobAnswer::Value>(answer.outcome)) return answer;
  answer.changes = std::move(r->changes);
  return answer;
}

}  // namespace knotwarden::python
