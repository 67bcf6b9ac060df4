/*
 * Turns a traverser's value into a plain value of the step's target and applies the cast policy
 * when that fails. expand() drives it: it refuses an unsupported target, handles a list element by
 * element under local scope, and otherwise hands the whole value to convert(). convert() renders
 * elements as text for a string target, or else reduces the value to a plain one, converts it,
 * checks the string limit and then consults the policy. The step's members are fixed by the
 * constructor, so both methods are const and keep no state between traversers.
 */
#include "knotwarden/traversal/step/map_steps/cast_step.hpp"

#include <optional>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/traversal/step/map_steps/join_steps.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/step/shared/reduce_accumulator.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value_cast.hpp"

namespace knotwarden::traversal::step {

namespace {

using error::ValueOpError;
using value::TraverserValue;
using value::Value;
using CastKind = ConversionTarget::Kind;

std::string conversion_target_name(const ConversionTarget& t) {
  switch (t.kind) {
    case CastKind::kToType: return value::fmt_property_type(t.type);
    case CastKind::kToNumber: return "number";
    case CastKind::kToInteger: return "int64";
    case CastKind::kToBool: return "boolean";
    case CastKind::kUnsupported: return t.unsupported;
  }
  return {};
}

// The last two fields start empty here; convert() fills in the value and its origin if the failure
// is finally reported.
Error conversion_cast_error(const ConversionTarget& t, std::string actual) {
  return error::box_value_error(
      ValueOpError::CastException{conversion_target_name(t), std::move(actual), std::nullopt, nullptr});
}

// The plain value a traverser value stands for, or none for an element,
// a path, a record or a collection of traverser values.
Result<std::optional<Value>> conversion_plain_of(const graph::TraversalGraph& g, const TraverserValue& v) {
  // The order of the tests matters: computed values and path properties carry their value with
  // them, while vertex and edge properties have to be looked up in the graph. An engaged optional
  // holding null means "a value, and it is null"; an empty optional means "not a plain value at
  // all", which convert() reports as a cast failure.
  if (const Value* computed = v.computed_value()) return std::optional<Value>(*computed);
  if (const auto* p = v.as_path_property()) return std::optional<Value>(p->value);
  const bool vertex_property = v.as_vertex_property() != nullptr;
  if (!vertex_property && v.as_edge_property() == nullptr) return std::optional<Value>();
  const bool token = vertex_property ? v.as_vertex_property()->is_token() : v.as_edge_property()->is_token();
  const std::string_view key = vertex_property ? v.as_vertex_property()->key.view() : v.as_edge_property()->key.view();
  if (token && (key == "id" || key == "label")) {
    KW_ASSIGN_OR_RETURN(std::optional<graph::ElementText> text,
                        key == "id" ? graph::id_of_traverser_value(g, v) : graph::label_of_traverser_value(g, v));
    // A lookup that finds no text, such as a missing label, becomes null rather than an error, so
    // refuses_null_ decides what happens to it.
    if (!text) return std::optional<Value>(Value::null());
    return std::optional<Value>(Value::string(value::ShortString(text->view())));
  }
  if (token) return std::optional<Value>(graph::token_value(g, v).value_or(Value::null()));
  const Value* stored = graph::element_property(g, v);
  if (stored == nullptr) return std::optional<Value>(Value::null());
  // Compressed text is expanded first, so the conversion and the string limit both work on the
  // real text. Damaged text fails here, before any policy is consulted.
  if (const value::CompressedText* c = stored->as_compressed()) {
    auto text = value::decompress_property_text(*c);
    if (!text) return fail(value::damaged_text_error(text.error()));
    return std::optional<Value>(Value::string(std::move(*text)));
  }
  return std::optional<Value>(*stored);
}

bool conversion_renders_as_element(const TraverserValue& v) {
  if (v.as_vertex() != nullptr || v.as_edge() != nullptr || v.as_path_property() != nullptr) return true;
  // A property reference renders as an element only when as_value() does not hold for it;
  // otherwise it goes through the plain conversion like any other value.
  if (const auto* p = v.as_vertex_property()) return !p->as_value();
  if (const auto* p = v.as_edge_property()) return !p->as_value();
  return false;
}

Result<Value> conversion_convert_plain(const ConversionTarget& t, const Value& plain) {
  switch (t.kind) {
    case CastKind::kToType: return value::cast_value(plain, t.type);
    case CastKind::kToNumber: return value::as_number_value(plain);
    case CastKind::kToInteger: return value::as_long_value(plain);
    case CastKind::kToBool: return value::as_bool_value(plain);
    case CastKind::kUnsupported: break;
  }
  return fail(error::box_value_error(ValueOpError::UnsupportedCastTarget{t.unsupported, t.reason}));
}

Result<Value> conversion_within_string_limit(Value v, std::uint64_t limit) {
  // Only strings are measured, and a string exactly at the limit passes: with a limit of 4, "abcd"
  // goes through and "abcde" fails.
  if (const value::ShortString* s = v.as_string(); s != nullptr && s->size() > limit) {
    return fail(string_bytes_limit_error(limit, s->size()));
  }
  return v;
}

std::string conversion_policy_text(const value::CastPolicy& policy) {
  switch (policy.kind()) {
    // The error policy is the default behaviour and yields no text, which the constructor's add()
    // leaves out together with its comma.
    case value::CastPolicy::Kind::Error: return {};
    case value::CastPolicy::Kind::Skip: return "CastPolicy.Skip";
    case value::CastPolicy::Kind::Default: {
      std::string fallback = value::value_to_json_text_lenient(*policy.fallback());
      return "CastPolicy.Default(" + fallback + ")";
    }
  }
  return {};
}

}  // namespace

CastStep::CastStep(const CastForm& form, ConversionTarget target, value::CastPolicy policy, bool local)
    : policy_(std::move(policy)), target_(std::move(target)), refuses_null_(form.refuses_null), local_(local) {
  // Reads the members, not the parameters, because target and policy have been moved from by now.
  // A cast form that shows "GType.LONG" with the skip policy reads "cast(GType.LONG,
  // CastPolicy.Skip)".
  std::string parts;
  const auto add = [&parts](std::string_view part) {
    if (part.empty()) return;
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (local_) add("Scope.local");
  if (form.show_target) add(target_.shown);
  add(conversion_policy_text(policy_));
  display_ = std::string(form.name) + "(" + parts + ")";
}

Result<std::optional<Value>> CastStep::convert(TraversalContext& ctx, const TraverserValue& v) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  const std::uint64_t limit = ctx.options.max_string_bytes;
  // Must come before the plain conversion, which answers none for a vertex or an edge and would
  // turn it into a cast failure.
  if (target_.kind == CastKind::kToType && target_.type.kind == value::PropertyTypeKind::String &&
      conversion_renders_as_element(v)) {
    KW_ASSIGN_OR_RETURN(std::string text, element_text(g, v));
    if (text.size() > limit) return fail(string_bytes_limit_error(limit, text.size()));
    return std::optional<Value>(Value::string(value::ShortString(text)));
  }
  KW_ASSIGN_OR_RETURN(const std::optional<Value> plain, conversion_plain_of(g, v));
  // Gathers every failure that the policy may absorb into one result. Failures returned outside
  // it, such as damaged text above or a string over the limit below, pass the policy by, so
  // neither skip nor default can hide them.
  Result<Value> converted = [&]() -> Result<Value> {
    if (!plain) return fail(conversion_cast_error(target_, graph::traverser_value_kind_text(g, v)));
    if (plain->is_null() && refuses_null_) return fail(conversion_cast_error(target_, "null"));
    return conversion_convert_plain(target_, *plain);
  }();
  if (converted.has_value()) {
    KW_ASSIGN_OR_RETURN(Value within, conversion_within_string_limit(std::move(*converted), limit));
    return std::optional<Value>(std::move(within));
  }
  // A target that names no conversion is never the policy's to absorb.
  Error e = std::move(converted.error());
  ValueOpError* failure = e->get_if<ValueOpError>();
  if (failure != nullptr && failure->get_if<ValueOpError::UnsupportedCastTarget>() != nullptr) {
    return fail(std::move(e));
  }
  switch (policy_.kind()) {
    case value::CastPolicy::Kind::Skip:
      return std::optional<Value>();
    case value::CastPolicy::Kind::Default:
      // The fallback goes out as it was given, without being converted to the target.
      return std::optional<Value>(*policy_.fallback());
    case value::CastPolicy::Kind::Error:
      break;
  }
  // Only a cast failure gets the offending value and its origin added; other errors leave
  // unchanged. The pointer looks into e, so the additions must be made before e is moved out.
  ValueOpError::CastException* cast = failure != nullptr ? failure->get_if<ValueOpError::CastException>() : nullptr;
  if (cast == nullptr) return fail(std::move(e));
  if (plain) cast->value = value::value_message_text(*plain);
  if (std::optional<error::ValueOrigin> origin = operand_origin(g, v)) {
    cast->origin = error::Boxed<error::ValueOrigin>(std::move(*origin));
  }
  return fail(std::move(e));
}

Result<std::uint64_t> CastStep::count_one(TraversalContext& ctx, const Traverser& t) const {
  // Leaves to the base class the two cases where one answer per traverser is not certain: an
  // unsupported target, which expand() always fails, and skip, which may emit nothing. Otherwise
  // the bulk is the count, so a traverser of bulk 5 counts 5 without being converted.
  if (target_.kind == CastKind::kUnsupported || policy_.kind() == value::CastPolicy::Kind::Skip) {
    return FlatMapStep::count_one(ctx, t);
  }
  return t.bulk;
}

Status CastStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  // Checked ahead of the list branch so that an empty list, which never reaches convert(), fails
  // as well.
  if (target_.kind == CastKind::kUnsupported) {
    return fail(error::box_value_error(ValueOpError::UnsupportedCastTarget{target_.unsupported, target_.reason}));
  }
  if (local_) {
    const graph::TraversalGraph& g = run_graph(ctx);
    const value::ValueList* plain_list = nullptr;
    std::optional<Value> stored;
    if (const Value* computed = t.value.computed_value()) {
      plain_list = computed->as_list();
    } else if (t.value.as_vertex_property() != nullptr || t.value.as_edge_property() != nullptr) {
      if (const Value* s = graph::element_property(g, t.value)) plain_list = s->as_list();
    }
    // A list may arrive as a plain list, computed or stored in a property, or as an array of
    // traverser values. These pointers may look into t.value, so it is replaced only after the
    // last item has been read.
    const value::TraverserValueList* items = t.value.as_array();
    if (plain_list != nullptr || items != nullptr) {
      const std::size_t n = plain_list != nullptr ? plain_list->size() : items->size();
      value::ValueList converted;
      converted.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        TraverserValue item = plain_list != nullptr ? TraverserValue::computed((*plain_list)[i]) : (*items)[i];
        KW_ASSIGN_OR_RETURN(const std::optional<Value> plain, conversion_plain_of(g, item));
        // A null item fails whatever the policy is, and the error carries its zero-based position:
        // for ["a", null] that is 1.
        if (plain && plain->is_null()) {
          return fail(error::box_value_error(ValueOpError::LocalElementType{
              "asString", "non-null elements (Can't parse null as a string)", i, "null"}));
        }
        KW_ASSIGN_OR_RETURN(std::optional<Value> v, convert(ctx, item));
        converted.push_back(std::move(*v));
      }
      t.value = TraverserValue::computed(Value::list(std::move(converted)));
      out.push_back(std::move(t));
      return {};
    }
  }
  // Under local scope, a value that is no list also ends up here and is converted as a whole.
  KW_ASSIGN_OR_RETURN(std::optional<Value> v, convert(ctx, t.value));
  if (!v) return {};
  t.value = TraverserValue::computed(std::move(*v));
  out.push_back(std::move(t));
  return {};
}

}  // namespace knotwarden::traversal::step
