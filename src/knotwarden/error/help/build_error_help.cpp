// The choice of an error's help text by its kind, and the root-cause rule
// for chains of step failures.
#include <variant>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

namespace {

using internal::Overloaded;

using Help = std::optional<std::string>;
using E = TraverserError;

// Copies the view into a string that the optional owns. Arms that return this call can leave out
// `-> Help`, because the type deduced from it is already Help.
Help owned_help(std::string_view text) { return std::string(text); }

// The help of one record by its own kind; `steps` and `prefix` carry the
// failing traversal when the record is the root cause of a step failure.
Help help_of_kind(const TraverserError& error, const StepTexts& steps,
                  const std::optional<std::string>& prefix) {
  // std::visit needs one return type from all arms, so arms that might deduce another spell out
  // `-> Help`. There is no catch-all arm: an alternative added to the variant needs its own arm
  // here, or the build stops unless it converts to a listed type. The arms that capture are the
  // ones that read `steps` or `prefix`.
  return std::visit(
      Overloaded{
          [](const ValueOpError& e) -> Help { return value_error_help(e); },
          [](const GraphError& e) -> Help { return graph_error_help(e); },
          [](const GraphIoError& e) -> Help { return import_error_help(e); },
          [](const ScriptError& e) -> Help { return script_error_help(e); },
          [](const SchemaError& e) -> Help { return schema_error_help(e); },
          // Chains are resolved by build_error_help before a record gets here.
          [](const E::StepFailed&) -> Help { return std::nullopt; },
          [](const E::QueryExecution& e) -> Help {
            return internal::query_execution_help(e.query, e.reason);
          },
          [](const E::NotImplemented&) { return owned_help(internal::not_implemented_help()); },
          [](const E::PathArenaExhausted&) { return owned_help(internal::path_arena_exhausted_help()); },
          [](const E::SackArenaExhausted&) { return owned_help(internal::sack_arena_exhausted_help()); },
          [&](const E::Timeout& e) -> Help { return timeout_help(e.limit_ms, steps); },
          [](const E::Cancelled&) { return owned_help(internal::cancelled_help()); },
          [&](const E::InvalidOption& e) -> Help { return internal::invalid_option_help(e.key, steps); },
          [](const E::LockedOption& e) -> Help { return internal::locked_option_help(e.key); },
          [](const E::PermissionDenied& e) -> Help {
            // The reason is tested before the request, so a saved-query refusal that also carries
            // an access request gets the saved-query text and not the one built from step and
            // request.
            if (internal::is_saved_query_refusal(e.reason)) return owned_help(internal::saved_query_denied_help());
            // The request can be absent; a default-constructed one then stands in, so a null
            // request is not dereferenced.
            return access_denied_help(e.step, e.request ? *e.request : AccessRequestBuf{});
          },
          [&](const E::RepeatLimitExceeded& e) -> Help {
            return repeat_limit_help(e.max_loops, e.loop_name, e.body, steps);
          },
          [](const E::BulkOverflow& e) -> Help { return internal::bulk_overflow_help(e.step); },
          [](const E::BulkExpansionLimit& e) -> Help {
            return internal::bulk_expansion_help(e.step, e.requested, e.limit);
          },
          [](const E::ResourceLimitExceeded& e) -> Help {
            return resource_limit_help(e.limit, e.max, e.observed);
          },
          [](const E::UnknownLoopName& e) -> Help {
            return internal::unknown_loop_name_help(e.name, e.active);
          },
          [&](const E::RepeatWithoutBody& e) -> Help { return repeat_modulator_help(e.modulator, prefix); },
          [](const E::RepeatInject&) { return owned_help(internal::repeat_inject_help()); },
          [](const E::OptionWithoutBranch& e) -> Help {
            return internal::option_without_branch_help(e.modulator);
          },
          [](const E::OtherVWithoutOrigin&) { return owned_help(internal::other_v_without_origin_help()); },
          [](const E::InvalidRange&) { return owned_help(internal::invalid_range_help()); },
          [](const E::InvalidModulator& e) -> Help {
            return invalid_modulator_help(e.step, e.modulator, e.reason);
          },
          [](const E::SourceStepInChild& e) -> Help { return internal::source_step_in_child_help(e.step); },
          [](const E::UnsupportedCardinality& e) {
            return owned_help(internal::unsupported_cardinality_help(e.step, e.on_edge));
          },
          [](const E::TokenPropertyOutsideAdd& e) {
            return owned_help(internal::token_property_outside_add_help(e.token));
          },
          [](const E::InvalidMergeMap& e) -> Help {
            return internal::invalid_merge_map_help(e.step, e.reason);
          },
          [](const E::MergeOverride& e) -> Help { return internal::merge_override_help(e.step, e.key); },
          [](const E::MergeVertexUnresolved& e) -> Help {
            // Only kIn yields true. kOut and kBoth both pass false, so the reason is all that can
            // still tell those two apart.
            return internal::merge_vertex_unresolved_help(e.direction == Direction::kIn, e.reason);
          },
          [](const E::Fail&) { return owned_help(internal::fail_help()); },
          [&](const E::MathExpression& e) -> Help { return math_functions_help(e.expr, e.kind, steps); },
          [](const E::Spelled&) -> Help { return std::nullopt; },
      },
      error.variant());
}

}  // namespace

// Two records matter for a chain: `top`, the outermost step failure, supplies the traversal, and
// `root`, the cause below it, supplies the kind. The result is nullopt when the walk ends without
// a record that has a help of its own.
std::optional<std::string> build_error_help(const TraverserError& error) {
  // Look through Spelled records to the first record of another kind.
  const TraverserError* top = &error;
  while (top->kind() == TraverserErrorKind::kSpelled) {
    const TraverserError* inner = top->wrapped();
    if (inner == nullptr) return std::nullopt;
    top = inner;
  }
  // An error that did not come through a step has no traversal, so the texts that could rewrite
  // one get nullopt for both `steps` and `prefix`.
  if (top->kind() != TraverserErrorKind::kStepFailed)
    return help_of_kind(*top, std::nullopt, std::nullopt);

  // A chain of step failures: the root cause's help, given the failing
  // traversal for the kinds whose examples rewrite it.
  const TraverserError& root = root_cause(*top);
  // help_of_kind would answer nullopt for these two kinds as well; leaving here keeps the switch
  // below to real causes.
  if (root.kind() == TraverserErrorKind::kStepFailed || root.kind() == TraverserErrorKind::kSpelled) {
    return std::nullopt;  // a chain without a root record
  }
  // The cases listed here match the arms of help_of_kind that read `steps` or `prefix`. If another
  // arm starts to read them it needs a case here too, or it will see nullopt for chained errors.
  switch (root.kind()) {
    case TraverserErrorKind::kTimeout:
    case TraverserErrorKind::kRepeatLimitExceeded:
    case TraverserErrorKind::kMathExpression:
      return help_of_kind(root, failed_traversal_steps(*top), std::nullopt);
    case TraverserErrorKind::kInvalidOption:
      // The kind was matched just above, so get_if finds the record. Other keys, such as
      // "bulk.one", leave through the break and get their help without steps.
      if (root.get_if<E::InvalidOption>()->key == "glob_path.max_depth") {
        return help_of_kind(root, failed_traversal_steps(*top), std::nullopt);
      }
      break;
    case TraverserErrorKind::kRepeatWithoutBody:
      // This kind takes the prefix and not the steps: when v(), out(), times(2) fails at times(2),
      // the examples begin with g.v().out().
      return help_of_kind(root, std::nullopt, failed_traversal_prefix(*top));
    default:
      break;
  }
  return help_of_kind(root, std::nullopt, std::nullopt);
}

}  // namespace knotwarden::error
