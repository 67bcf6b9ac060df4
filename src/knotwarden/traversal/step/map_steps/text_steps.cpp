/*
 * Reads what a traverser carries as text, applies a text function and puts the result back into
 * the same traverser. In local scope TextStep::map_one maps a list item by item; otherwise it
 * hands the whole value to map_global, which reads it with read_step_text and calls the step's
 * apply. The length function has a global path of its own with its own error wording, and
 * ReverseStep has its own map_one, which passes values without text on instead of failing. Null
 * stays null throughout, and the size limit comes from the options of the run.
 */
#include "knotwarden/traversal/step/map_steps/text_steps.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/step/map_steps/text_ops.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::traversal::step {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

namespace {

constexpr std::string_view kTextStepAccepts = "string or list of strings";

// Reading a value has three outcomes: null, which maps to null; no text, which the caller turns
// into an error or passes on; and text, which is transformed.
StepText null_text() { return StepText{StepText::Kind::kNull, {}, {}, false}; }
StepText no_text() { return StepText{StepText::Kind::kNoText, {}, {}, false}; }
// Holds only a view, so the string behind it must outlive the StepText.
StepText borrowed_text(std::string_view t) { return StepText{StepText::Kind::kText, t, {}, false}; }

// A compressed text decoded once. The text steps transform a text rather
// than test or store it: a damaged record reads as the empty text, after
// the decoder's error event, so length() gives 0 and trim() "".
StepText decoded_text(const value::CompressedText& rec) {
  // decoded ends with this function, so its text is copied into the StepText, whose last field
  // marks it as owned. A view would dangle.
  const value::DecodedText decoded(rec);
  return StepText{StepText::Kind::kText, {}, std::string(decoded.text()), true};
}

// The text of a plain value: null, a (decoded) string, or no text.
Result<StepText> plain_text(const Value& v) {
  if (v.is_null()) return null_text();
  if (const value::ShortString* s = v.as_string()) return borrowed_text(s->view());
  if (const value::CompressedText* c = v.as_compressed()) return decoded_text(*c);
  // Numbers, booleans, lists and the like are not converted to strings.
  return no_text();
}

// A vertex or edge property in one shape. key borrows from the property, so do not use it once the
// traverser's value has been moved or replaced.
struct PropertyRef {
  std::string_view key;
  // True when key names a part of the element itself (id, label, labels) rather than a stored
  // property.
  bool token;
};

std::optional<PropertyRef> property_ref(const TraverserValue& v) {
  if (const auto* p = v.as_vertex_property()) return PropertyRef{p->key.view(), p->is_token()};
  if (const auto* p = v.as_edge_property()) return PropertyRef{p->key.view(), p->is_token()};
  return std::nullopt;
}

// index is the zero-based position of the refused item: in ["a", 5] it is 1.
Error local_element_error(std::string_view step, std::uint64_t index, std::string actual) {
  return error::box_value_error(
      error::ValueOpError::LocalElementType{step, kTextStepAccepts, index, std::move(actual)});
}

// Measures plain strings in bytes and accepts a size equal to the limit. Other values pass
// unmeasured, such as the list from split or the integer from length.
Result<Value> check_string_limit(Value v, std::uint64_t limit) {
  if (const value::ShortString* s = v.as_string(); s != nullptr && s->size() > limit) {
    return fail(string_bytes_limit_error(limit, s->size()));
  }
  return v;
}

Value string_value(std::string_view text) { return Value::string(value::ShortString(text)); }

}  // namespace

// ---- Reading a value as text ---------------------------------------------------

Result<StepText> read_step_text(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const Value* plain = v.computed_value()) return plain_text(*plain);
  const std::optional<PropertyRef> ref = property_ref(v);
  // Only a computed value or a property holds text: a vertex, an edge, a
  // path or a map is refused as the kind it is, not as a non-string value;
  // a list is a value that is no string.
  if (!ref && v.kind() == value::TraverserKind::kArray) return fail(not_text_error(g, v));
  if (!ref) {
    return fail(error::type_mismatch_error({"computed", "vertexProperty", "edgeProperty"},
                                           graph::traverser_value_kind_text(g, v)));
  }
  // Tokens are answered here by key and never reach the stored-property lookup below. A stored
  // property that happens to be called "id" is no token and does reach it.
  if (ref->token) {
    if (ref->key == "id") {
      // Unlike a label, an id that fails to read is passed on as an error; only an absent one
      // counts as no text.
      KW_ASSIGN_OR_RETURN(std::optional<graph::ElementText> id, graph::id_of_traverser_value(g, v));
      if (!id) return no_text();
      return borrowed_text(id->view());  // borrowed from the graph
    }
    if (ref->key == "label") {
      // A label that cannot be read (the element is gone, or has none) is no
      // text, not an error.
      graph::TextResult label = graph::label_of_traverser_value(g, v);
      if (!label.has_value() || !label->has_value()) return no_text();
      return borrowed_text((*label)->view());
    }
    return no_text();  // labels(): a list
  }
  // A property that the element does not hold reads as null, not as an error.
  const Value* stored = graph::element_property(g, v);
  if (stored == nullptr) return null_text();
  return plain_text(*stored);
}

Error not_text_error(const graph::TraversalGraph& g, const TraverserValue& v) {
  return error::type_mismatch_error({"string"}, graph::traverser_value_kind_text(g, v));
}

// ---- The frame ---------------------------------------------------------------------

void TextStep::display(std::string& out) const {
  // display_args is told whether the scope was printed, so that it can lead with a comma: start 1
  // and end 3 in local scope print (Scope.local, 1, 3).
  out += step_name();
  out += '(';
  if (local_) out += "Scope.local";
  display_args(out, local_);
  out += ')';
}

// Maps the value as one text. That text may borrow from v, so v must stay unchanged until apply
// has returned.
Result<Value> TextStep::map_global(TraversalContext& ctx, const TraverserValue& v) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  KW_ASSIGN_OR_RETURN(const StepText text, read_step_text(g, v));
  switch (text.kind) {
    case StepText::Kind::kNull:
      return Value::null();
    case StepText::Kind::kNoText:
      return fail(not_text_error(g, v));
    case StepText::Kind::kText:
      break;
  }
  const std::uint64_t limit = ctx.options.max_string_bytes;
  KW_ASSIGN_OR_RETURN(Value out, apply(text.view(), limit));
  // A step can opt out of the check on the finished value. apply has been given the limit in
  // either case and may enforce it itself, as replace does.
  if (!limits_global_result()) return out;
  return check_string_limit(std::move(out), limit);
}

Result<Traverser> TextStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  const std::uint64_t limit = ctx.options.max_string_bytes;
  if (local_) {
    // The list to map, if the traverser holds one.
    const value::ValueList* plain = nullptr;
    // Owns the labels list that plain may point into, so it has to live until the loop below is
    // done.
    std::optional<Value> token_list;
    if (const Value* v = t.value.computed_value()) {
      plain = v->as_list();
    } else if (const std::optional<PropertyRef> ref = property_ref(t.value)) {
      if (ref->token) {
        // Only labels yields a list. For id and label plain stays null and the value goes on to
        // map_global.
        if (ref->key == "labels") {
          token_list = graph::token_value(g, t.value);
          if (token_list) plain = token_list->as_list();
        }
      } else if (const Value* stored = graph::element_property(g, t.value)) {
        plain = stored->as_list();
      }
    }
    // A list comes in two shapes: plain holds values, while items holds traverser values, which
    // can also be elements or properties. If neither is set, the value is no list.
    const value::TraverserValueList* items = t.value.as_array();
    if (plain != nullptr || items != nullptr) {
      // Results gather in a separate list because plain, items and the texts may borrow from
      // t.value, which is replaced only after the loop. An empty list gives an empty list.
      value::ValueList out;
      out.reserve(plain != nullptr ? plain->size() : items->size());
      const std::size_t n = plain != nullptr ? plain->size() : items->size();
      for (std::size_t i = 0; i < n; ++i) {
        StepText text;
        std::string actual;
        if (plain != nullptr) {
          KW_ASSIGN_OR_RETURN(text, plain_text((*plain)[i]));
          if (text.kind == StepText::Kind::kNoText) actual = value::value_type_name((*plain)[i]);
        } else {
          const TraverserValue& item = (*items)[i];
          // For a vertex or a nested list read_step_text would return an error without a position.
          // Marking the item as no text lets the error below name its index.
          if (item.computed_value() != nullptr || property_ref(item)) {
            KW_ASSIGN_OR_RETURN(text, read_step_text(g, item));
          } else {
            text = no_text();
          }
          if (text.kind == StepText::Kind::kNoText) {
            actual = graph::traverser_value_kind_text(g, item);
          }
        }
        switch (text.kind) {
          // A null item keeps its place, so the result has as many items as the input.
          case StepText::Kind::kNull:
            out.push_back(Value::null());
            break;
          case StepText::Kind::kNoText:
            // One unfit item fails the whole traverser, and the results gathered so far are
            // discarded.
            return fail(local_element_error(element_step_name(), i, std::move(actual)));
          case StepText::Kind::kText: {
            KW_ASSIGN_OR_RETURN(Value r, apply(text.view(), limit));
            // In local scope each result is checked, whatever limits_global_result() says.
            KW_ASSIGN_OR_RETURN(r, check_string_limit(std::move(r), limit));
            out.push_back(std::move(r));
            break;
          }
        }
      }
      t.value = TraverserValue::computed(Value::list(std::move(out)));
      return t;
    }
  }
  // Reached in global scope, and in local scope when the value is no list: a single string is then
  // mapped as a whole.
  KW_ASSIGN_OR_RETURN(Value result, map_global(ctx, t.value));
  t.value = TraverserValue::computed(std::move(result));
  return t;
}

// ---- The string functions ------------------------------------------------------

std::string_view StringFunctionStep::step_name() const {
  // Indexed by the enumerator's value, so the entries must stay in the order of StringFunction.
  // display() prints these names.
  static constexpr std::string_view kNames[] = {"l_trim",   "r_trim",   "trim",
                                                "to_lower", "to_upper", "length"};
  return kNames[static_cast<std::size_t>(function_)];
}

std::string_view StringFunctionStep::element_step_name() const {
  // The spelling for errors about a list item, in the same order as the table above.
  static constexpr std::string_view kNames[] = {"lTrim",   "rTrim",   "trim",
                                                "toLower", "toUpper", "length"};
  return kNames[static_cast<std::size_t>(function_)];
}

// Ignores the limit, since any size check is made by the caller on the finished value. kLength
// leaves the switch and is counted after it.
Result<Value> StringFunctionStep::apply(std::string_view text, std::uint64_t) const {
  switch (function_) {
    case StringFunction::kLTrim:
      return string_value(ltrim_text(text));
    case StringFunction::kRTrim:
      return string_value(rtrim_text(text));
    case StringFunction::kTrim:
      return string_value(trim_text(text));
    case StringFunction::kToLower:
      return Value::string(value::ShortString(to_lower_text(text)));
    case StringFunction::kToUpper:
      return Value::string(value::ShortString(to_upper_text(text)));
    case StringFunction::kLength:
      break;
  }
  return Value::integer(static_cast<std::int64_t>(char_count(text)));
}

namespace {

// The type names of length()'s cast error.
std::string_view length_type_name(const Value& v) {
  // Called only for a value that plain_text found to be no text, so null and strings do not arrive
  // here.
  if (v.is_number()) return "number";
  if (v.is_bool()) return "boolean";
  if (v.is_uuid()) return "uuid";
  if (v.is_list()) return "array";
  if (v.is_vertex()) return "vertex";
  if (v.is_edge()) return "edge";
  return "object";
}

std::string_view length_kind_name(TraverserKind k) {
  // Records and objects share one name; kinds not listed keep their common name.
  switch (k) {
    case TraverserKind::kPathProperty: return "path property";
    case TraverserKind::kRecord:
    case TraverserKind::kObject: return "object";
    case TraverserKind::kEntry: return "map entry";
    default: return value::traverser_kind_name(k);
  }
}

Error length_cast_error(std::string_view type) {
  return error::type_mismatch_error({"string"}, std::string(type));
}

}  // namespace

Result<Value> StringFunctionStep::map_global(TraversalContext& ctx, const TraverserValue& v) const {
  // length takes its own path because it needs the value and not just its text: its error names
  // the value's type, so the number 5 is refused as "number".
  if (function_ != StringFunction::kLength) return TextStep::map_global(ctx, v);
  const graph::TraversalGraph& g = run_graph(ctx);
  const Value* plain = v.computed_value();
  // Declared outside the branch that fills it, because plain points into it and text may borrow
  // from it until the characters are counted.
  std::optional<Value> token;
  if (const std::optional<PropertyRef> ref = property_ref(v)) {
    if (ref->token) {
      // The element's own id or label; an element that is gone counts null.
      token = graph::token_value(g, v);
      if (!token) return Value::null();
      plain = &*token;
    } else {
      plain = graph::element_property(g, v);
      if (plain == nullptr) return Value::null();
    }
  } else if (plain == nullptr) {
    // There is neither a plain value nor a property here, so the error can name only the kind.
    return fail(length_cast_error(length_kind_name(v.kind())));
  }
  KW_ASSIGN_OR_RETURN(const StepText text, plain_text(*plain));
  switch (text.kind) {
    case StepText::Kind::kNull:
      return Value::null();
    case StepText::Kind::kNoText:
      return fail(length_cast_error(length_type_name(*plain)));
    case StepText::Kind::kText:
      break;
  }
  return Value::integer(static_cast<std::int64_t>(char_count(text.view())));
}

// ---- substring, split, replace ------------------------------------------------

void SubstringStep::display_args(std::string& out, bool after_scope) const {
  if (after_scope) out += ", ";
  out += std::to_string(start_);
  // Without an end the substring runs to the end of the text, and only the start is shown.
  if (end_) {
    out += ", ";
    out += std::to_string(*end_);
  }
}

Result<Value> SubstringStep::apply(std::string_view text, std::uint64_t) const {
  // Positions count characters: "hello" with start -3 and no end gives "llo", as -3 becomes 5 - 3
  // = 2.
  return string_value(substring_text(text, start_, end_));
}

void SplitStep::display_args(std::string& out, bool after_scope) const {
  if (after_scope) out += ", ";
  // An absent separator prints as () and a given one in quotes, which keeps the two modes apart in
  // the output.
  out += separator_ ? quote_json_string(separator_->view()) : "()";
}

Result<Value> SplitStep::apply(std::string_view text, std::uint64_t) const {
  // Stays none when no separator was given, which makes split_text cut at white space.
  std::optional<std::string_view> sep;
  if (separator_) sep = separator_->view();
  const std::vector<std::string_view> pieces = split_text(text, sep);
  value::ValueList out;
  out.reserve(pieces.size());
  // The pieces are views into text, so they are turned into values before this call returns.
  for (std::string_view p : pieces) out.push_back(string_value(p));
  return Value::list(std::move(out));
}

void ReplaceStep::display_args(std::string& out, bool after_scope) const {
  if (after_scope) out += ", ";
  out += search_ ? quote_json_string(*search_) : "()";
  out += ", ";
  out += replacement_ ? quote_json_string(*replacement_) : "()";
}

Result<Value> ReplaceStep::apply(std::string_view text, std::uint64_t limit) const {
  // Absent stays distinct from empty: without a replacement the text comes back unchanged, while
  // an empty replacement deletes each match.
  std::optional<std::string_view> search;
  std::optional<std::string_view> replacement;
  if (search_) search = *search_;
  if (replacement_) replacement = *replacement_;
  // The limit is passed down so that an oversized result is refused before it is built, not
  // afterwards.
  KW_ASSIGN_OR_RETURN(std::string out, replace_text(text, search, replacement, limit));
  return Value::string(value::ShortString(out));
}

// ---- reverse -------------------------------------------------------------------------

Result<Traverser> ReverseStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  const Value* plain = t.value.computed_value();
  const std::optional<PropertyRef> ref = property_ref(t.value);
  // A stored property is looked up first, so that a list inside it is reversed as a list and not
  // treated as a value without text.
  if (ref && !ref->token) {
    plain = graph::element_property(g, t.value);
    if (plain == nullptr || plain->is_null()) return t;  // stays the property
  } else if (plain != nullptr && plain->is_null()) {
    return t;
  }
  // Covers a path, a list of traverser values and a plain list, whether computed or stored in a
  // property.
  const bool list_like = t.value.kind() == TraverserKind::kPath ||
                         t.value.kind() == TraverserKind::kArray ||
                         (plain != nullptr && plain->is_list());
  if (list_like) {
    // t.value is moved from here. plain may point into it and must not be read after this line.
    KW_ASSIGN_OR_RETURN(value::TraverserValueList items,
                        graph::collect_path_values(g, std::move(t.value)));
    std::reverse(items.begin(), items.end());
    // The result is an array of traverser values, even when a path or a plain list came in.
    t.value = TraverserValue::array(std::move(items));
    return t;
  }
  // A token has no plain value but does have ref, so it goes on and its text is read below.
  if (plain == nullptr && !ref) return t;  // elements, records, entries, ...
  KW_ASSIGN_OR_RETURN(const StepText text, read_step_text(g, t.value));
  // Numbers, booleans and the labels token are handed on as they are, where the steps built on
  // TextStep would fail.
  if (text.kind != StepText::Kind::kText) return t;
  // Built as a separate string before t.value is replaced, because text may still borrow from it.
  std::string reversed = reverse_text(text.view());
  const std::uint64_t limit = ctx.options.max_string_bytes;
  // Reversal keeps the byte count, so this refuses only a text that was already above the limit.
  if (reversed.size() > limit) return fail(string_bytes_limit_error(limit, reversed.size()));
  t.value = TraverserValue::computed(Value::string(value::ShortString(reversed)));
  return t;
}

}  // namespace knotwarden::traversal::step
