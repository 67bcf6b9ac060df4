// Help of the nested error families: each dispatcher reads the variant of
// one family record and hands its fields to the text builders.
#include <variant>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

namespace {

using internal::Overloaded;

// The text builders return a std::string_view for a fixed text and a std::string for a filled one.
// std::visit needs every handler to return the same type, so a handler with a fixed text wraps it
// in this copy.
std::string own(std::string_view text) { return std::string(text); }

}  // namespace

// Passes on only the fields that change the advice: the kind of a bad name, the name of a bad
// field, the existing side of a conflict. There is no catch-all handler, so an alternative added
// to DefinitionError needs its own handler before the visit compiles.
std::string definition_error_help(const DefinitionError& error) {
  using D = DefinitionError;
  return std::visit(
      Overloaded{
          [](const D::InvalidName& e) { return internal::invalid_name_help(e.kind); },
          [](const D::InvalidFolder&) { return internal::invalid_folder_help(); },
          [](const D::InvalidField& e) { return internal::invalid_field_help(e.field); },
          [](const D::InvalidParameter&) { return internal::invalid_definition_parameter_help(); },
          [](const D::TooManyDefinitions&) { return own(internal::too_many_definitions_help()); },
          [](const D::NotFound&) { return internal::definition_not_found_help(); },
          [](const D::Conflict& e) { return internal::definition_conflict_help(e.existing); },
          [](const D::Malformed&) { return own(internal::malformed_definition_help()); },
      },
      error.variant());
}

// The builders take several texts by position, so swapping two of them, for example expected_type
// and actual_type, would still compile and turn the advice around.
std::string schema_error_help(const SchemaError& error) {
  using S = SchemaError;
  // The flag given to unknown_label_help separates the two label cases: false for a vertex label,
  // true for an edge label.
  return std::visit(
      Overloaded{
          [](const S::UnknownVertexLabel& e) { return internal::unknown_label_help(false, e.allowed); },
          [](const S::UnknownEdgeLabel& e) { return internal::unknown_label_help(true, e.allowed); },
          [](const S::InvalidEdgeTopology& e) { return internal::invalid_edge_topology_help(e.allowed); },
          [](const S::UndeclaredProperty& e) { return internal::undeclared_property_help(e.property_name); },
          [](const S::MissingRequiredProperty& e) {
            return internal::missing_required_property_help(e.property_name);
          },
          [](const S::RequiredPropertyRemoval& e) {
            return internal::required_property_removal_help(e.element_type, e.label, e.property_name);
          },
          [](const S::TypeMismatch& e) {
            return internal::type_mismatch_help(e.property_name, e.expected_type, e.actual_type);
          },
          [](const S::CoercionFailed& e) {
            return internal::coercion_failed_help(e.property_name, e.declared_type);
          },
          [](const S::ConstraintViolation& e) {
            return internal::constraint_violation_help(e.constraint_rule);
          },
          [](const S::InvalidPattern&) { return internal::invalid_pattern_help(); },
          [](const S::ExistingDataViolatesSchema& e) {
            // Turns true once a group has exactly the label "<unlabeled>" and stays true whatever
            // follows: groups "person" and "<unlabeled>" give true, "person" alone gives false.
            bool unlabeled = false;
            // The report can be empty; the flag then stays false and the builder is called as for
            // labeled data.
            if (e.report) {
              for (const ViolationGroup& group : e.report->groups) unlabeled |= group.label == "<unlabeled>";
            }
            return internal::existing_data_violates_schema_help(unlabeled);
          },
          [](const S::InvalidSchema& e) { return internal::invalid_schema_help(e.hint); },
      },
      error.variant());
}

// SchemaError and DefinitionError are alternatives of the variant themselves, so the whole nested
// error is passed on. Together with hook_error_help and persist_error_help this is a recursion: a
// rejected commit can hold a persistence error, which can again hold a graph error. Each step goes
// one level deeper into the record, so it ends at the innermost error.
std::string graph_error_help(const GraphError& error) {
  using G = GraphError;
  return std::visit(
      Overloaded{
          [](const G::VertexNotFound&) { return own(internal::vertex_not_found_help()); },
          [](const G::EdgeNotFound&) { return own(internal::edge_not_found_help()); },
          [](const G::VertexIdUniqueConstraint&) { return own(internal::vertex_id_unique_help()); },
          [](const G::EdgeIdUniqueConstraint&) { return own(internal::edge_id_unique_help()); },
          [](const G::ElementRemoved& e) {
            // Any kind other than kEdge is worded as a vertex.
            return internal::element_removed_help(e.kind == ElementKind::kEdge);
          },
          [](const G::InvalidElementState&) { return own(internal::invalid_element_state_help()); },
          [](const G::InvalidLabel&) { return own(internal::invalid_label_help()); },
          [](const G::InvalidPropertyValue& e) {
            return internal::invalid_property_value_help(e.kind, e.property_name);
          },
          [](const G::InvalidPropertyPath& e) {
            // The position of the active alternative in the JsonPathError variant becomes the
            // PropertyPathFault, which in turn picks the entry of kPropertyPathTexts.
            // Alternatives, enumerators and texts must keep the same order: moving one of them
            // still compiles but shows the advice for another fault.
            const auto fault = static_cast<internal::PropertyPathFault>(e.fault.variant().index());
            return internal::invalid_property_path_help(fault, e.path);
          },
          [](const SchemaError& e) { return schema_error_help(e); },
          [](const DefinitionError& e) { return definition_error_help(e); },
          [](const G::CommitRejected& e) {
            // A PersistError as the source yields its own help, which is added after the hook's
            // name. Another cause, or none, yields nullopt and with it the general text.
            return internal::commit_rejected_help(e.hook, hook_error_help(e.source.get()));
          },
          [](const G::MarkUnavailable&) { return internal::mark_unavailable_help(); },
          [](const G::MarkRejected&) { return own(internal::mark_rejected_help()); },
          [](const G::Unsupported& e) { return internal::unsupported_operation_help(e.operation); },
          [](const G::SequenceOverflow& e) { return own(internal::sequence_overflow_help(e.sequence)); },
          [](const G::InvalidChangeSet&) { return own(internal::invalid_change_set_help()); },
          [](const G::ResourceLimitExceeded& e) {
            // max and observed stay optional on the way to the builder, because an unknown figure
            // is left out of the sentence while a known 0 is printed.
            return internal::graph_memory_limit_help(e.operation, e.limit, e.max, e.observed);
          },
          [](const G::DamagedText&) { return own(internal::damaged_text_help()); },
      },
      error.variant());
}

// Store, BackupDamaged and GraphError have handlers of their own because the table entries for
// their tags are empty: Store is looked up by its cause, BackupDamaged is built from its damage
// record, and GraphError goes back to graph_error_help.
std::string persist_error_help(const PersistError& error) {
  using P = PersistError;
  using V = internal::PersistVariant;
  // Selects the text by the tag of the whole error, not by the record the handler received, so the
  // values of PersistVariant must match the numbers tag() returns.
  const auto fixed = [&](std::string_view path = {}) {
    return internal::persist_help_text(static_cast<V>(error.tag()), path);
  };
  // A handler with the exact type wins over the generic one, so the `const auto&` handler takes
  // just the alternatives not named above it. A new alternative therefore compiles without a
  // handler and uses the table entry for its tag, which has to exist.
  return std::visit(
      Overloaded{
          [&](const P::DirectoryNotEmpty& e) { return fixed(e.path); },
          [&](const P::OlderFormat& e) { return fixed(e.path); },
          [&](const P::Maintenance& e) { return fixed(e.path); },
          [&](const P::ReadOnly& e) { return fixed(e.path); },
          [&](const P::IsBackup& e) { return fixed(e.path); },
          [&](const P::DamageFound& e) { return fixed(e.path); },
          [](const P::Store& e) { return own(internal::store_cause_help(static_cast<size_t>(e.cause))); },
          [](const P::BackupDamaged& e) {
            // Without a damage record nothing tells which side is damaged; the store-side advice
            // is used, with empty names and no note about saving from memory.
            if (!e.damage) return internal::backup_damaged_help(true, {}, {}, false);
            const BackupDamage& d = *e.damage;
            return internal::backup_damaged_help(d.side == BackupDamage::Side::kStore, d.store, d.backup,
                                                 d.from_memory);
          },
          [](const GraphError& e) { return graph_error_help(e); },
          [&](const auto&) { return fixed(); },
      },
      error.variant());
}

std::string import_error_help(const GraphIoError& error) {
  using I = GraphIoError;
  using V = internal::ImportVariant;
  // Works like the lambda in persist_error_help, with ImportVariant as the index. Three handlers
  // pass a property key, and their texts are the ones that contain `<key>`.
  const auto fixed = [&](std::string_view key = {}) {
    return internal::import_help_text(static_cast<V>(error.tag()), key);
  };
  // A Snapshot error shows the help of the persistence error that caused it, or an empty string
  // when it carries no source.
  return std::visit(
      Overloaded{
          [&](const I::NonFiniteFloat& e) { return fixed(e.key); },
          [&](const I::AmbiguousContainerImport& e) { return fixed(e.key); },
          [&](const I::InvalidJsonValue& e) { return fixed(e.key); },
          [](const I::Snapshot& e) { return e.source ? persist_error_help(*e.source) : std::string(); },
          [](const GraphError& e) { return graph_error_help(e); },
          [&](const auto&) { return fixed(); },
      },
      error.variant());
}

std::optional<std::string> hook_error_help(const ErrorCause* error) {
  // dynamic_cast turns a null pointer into null, so a missing cause and a cause of another type
  // both end in nullopt without a separate test.
  if (const auto* persist = dynamic_cast<const PersistError*>(error)) return persist_error_help(*persist);
  return std::nullopt;
}

std::string script_error_help(const ScriptError& error) {
  using S = ScriptError;
  return std::visit(
      Overloaded{
          [](const S::Eval&) { return own(internal::script_eval_help()); },
          [](const S::UnsupportedStep&) { return own(internal::unsupported_step_help()); },
          [](const S::ArgumentMismatch& e) {
            // Only the step name and the actual argument choose the advice; the expected type is
            // not passed on.
            return own(internal::argument_mismatch_help(e.step_name, e.actual));
          },
          [](const S::InvalidParameter&) { return own(internal::invalid_script_parameter_help()); },
          [](const S::ReturnedClosure& e) { return internal::returned_closure_help(e.location); },
          [](const S::QueryNotAtStart& e) { return internal::query_not_at_start_help(e.name); },
          [](const S::QueryDepthExceeded& e) { return internal::query_depth_exceeded_help(e.limit); },
          [](const S::UnknownQueryArgument& e) {
            return internal::unknown_query_argument_help(e.query, e.parameters);
          },
          [](const S::MissingQueryArgument& e) {
            return internal::missing_query_argument_help(e.query, e.parameter);
          },
          [](const S::InvalidQueryArgument& e) {
            return internal::invalid_query_argument_help(e.query, e.parameter);
          },
          [](const S::InvalidQueryBody& e) { return internal::invalid_query_body_help(e.query); },
          [](const S::QueryReturnedWrite&) { return own(internal::query_returned_write_help()); },
      },
      error.variant());
}

std::string access_denied_help(std::string_view step, const AccessRequestBuf& request) {
  // A custom action is shown by the fixed word "Custom"; the request's own text goes to the
  // builder separately.
  const std::string_view action =
      request.action == ActionKind::kCustom ? std::string_view("Custom") : action_kind_name(request.action);
  return internal::access_denied_help_text(step, request.text(), action,
                                           resource_kind_name(request.resource.kind()));
}

// Each handler names its tag, so the result does not depend on the order of the alternatives in
// MathError, unlike the lookups by tag() above. The third argument carries the name or path at
// fault and stays empty when the error has none.
std::string math_functions_help(std::string_view expr, const MathError& kind, const StepTexts& steps) {
  using M = MathError;
  using T = internal::MathErrorTag;
  return std::visit(
      Overloaded{
          [&](const M::Syntax&) { return internal::math_help_text(expr, T::kSyntax, {}, {}, steps); },
          [&](const M::UnknownFunction& e) {
            return internal::math_help_text(expr, T::kUnknownFunction, e.name, {}, steps);
          },
          [&](const M::UnknownVariable& e) {
            return internal::math_help_text(expr, T::kUnknownVariable, e.name, {}, steps);
          },
          [&](const M::BadPath& e) { return internal::math_help_text(expr, T::kBadPath, e.path, {}, steps); },
          [&](const M::NotANumber& e) {
            // The one case that also fills the fourth argument, because the advice depends on what
            // was found in place of a number.
            return internal::math_help_text(expr, T::kNotANumber, e.path, e.actual, steps);
          },
          [&](const M::Null& e) { return internal::math_help_text(expr, T::kNull, e.path, {}, steps); },
          [&](const M::DivisionByZero&) {
            return internal::math_help_text(expr, T::kDivisionByZero, {}, {}, steps);
          },
          [&](const M::Internal&) { return internal::math_help_text(expr, T::kInternal, {}, {}, steps); },
      },
      kind.variant());
}

}  // namespace knotwarden::error
