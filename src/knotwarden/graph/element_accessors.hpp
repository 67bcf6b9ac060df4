// Element accessors and by() projections: the single questions steps ask of
// a traverser's value (its id, its label, what it holds under a key or at a
// JSON path, what a by() modulator makes of it), answered from the value
// itself where it holds the answer and from the graph where it refers to an
// element.
//
// Sits in the graph area over TraverserValue and the TraversalGraph, read
// under the access the caller holds; borrowed texts stay valid while the
// graph and the value stay unchanged. Nothing here writes or locks. The
// by() forms that run child traversals belong to the executor, which calls
// the projections below for every other form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class TraversalGraph;

// An id or label text: borrowed from the graph or the value, or built for
// this answer.
class ElementText {
 public:
  static ElementText borrowed(std::string_view t) { return ElementText(t); }
  static ElementText owned(std::string t) { return ElementText(std::move(t)); }
  std::string_view view() const {
    if (const auto* s = std::get_if<std::string>(&text_)) return *s;
    return std::get<std::string_view>(text_);
  }
  bool is_owned() const { return std::holds_alternative<std::string>(text_); }

 private:
  explicit ElementText(std::string_view t) : text_(t) {}
  explicit ElementText(std::string t) : text_(std::move(t)) {}
  std::variant<std::string_view, std::string> text_;
};

// An error, no text, or a text.
using TextResult = Result<std::optional<ElementText>>;

// The id of a live element; ElementRemoved for a stale reference.
Result<std::string_view> vertex_id_text(const TraversalGraph& g, value::VertexRef r);
Result<std::string_view> edge_id_text(const TraversalGraph& g, value::EdgeRef r);
// The first label of a live vertex, or none; ElementRemoved when stale.
Result<std::optional<std::string_view>> vertex_first_label(const TraversalGraph& g,
                                                           value::VertexRef r);

// T.id and T.label of a value: elements answer from the graph, properties
// under "id"/"label" through their element, records and objects from their
// "id"/"label" fields.
TextResult id_of_traverser_value(const TraversalGraph& g, const value::TraverserValue& v);
TextResult label_of_traverser_value(const TraversalGraph& g, const value::TraverserValue& v);

// The value a key selects: a stored property or a map entry (never the
// element's own id or label). Copies hold no compressed text.
Result<std::optional<value::Value>> get_key_of_traverser_value(const TraversalGraph& g,
                                                               const value::TraverserValue& v,
                                                               std::string_view key);

// The value a JSON path selects; a missing key, index or property is none.
// Fails only on a compressed string that does not decode (damaged_text_error).
Result<std::optional<value::TraverserValue>> property_of_traverser_value(
    const TraversalGraph& g, const value::TraverserValue& v,
    std::span<const value::JsonPathSegment> segments);

// The rest of a JSON path applied to an owned traverser value: a name
// selects an entry of a computed Object or Map, a record's first field of
// that name or an Object's entry under that computed string; an index an
// element of a computed List or an Array. No segments give the value itself.
// Fails as property_of_traverser_value does.
Result<std::optional<value::TraverserValue>> eval_json_path(
    value::TraverserValue v, std::span<const value::JsonPathSegment> segments);

// The stored value behind a vertex or edge property (either flag), when the
// element is live and stores the key; the keys "id" and "label" are ordinary
// keys here.
const value::Value* element_property(const TraversalGraph& g, const value::TraverserValue& v);

// What a token reference (the value of id(), label() or labels()) stands for:
// the element's own id, label or labels, read as the value they are; none
// for every other value and for a token whose element is gone.
std::optional<value::Value> token_value(const TraversalGraph& g, const value::TraverserValue& v);

// The entry under a text key of a plain Object, vertex or edge record, or
// Map (whose key must be that String); none for every other kind.
const value::Value* entry_of_map_value(const value::Value& container, std::string_view key);

// The type of the value a text step would read: the computed value's type
// name, "string" for properties under "id" and "label", the stored value's
// type name (or "null") under any other key, the type name of the value a
// built list or map stands for ("array<int64>"), else the kind name ("record").
std::string traverser_value_kind_text(const TraversalGraph& g, const value::TraverserValue& v);

// Whether "T.id" or "T.label" may be read from the value (a QueryExecution
// refusal otherwise).
Status check_element_token(const value::TraverserValue& v, std::string_view token);
// The cast error of T.value and T.key on a value that is no property and no
// entry.
Error not_property_or_entry_error(const TraversalGraph& g, const value::TraverserValue& v);

std::optional<std::string> value_into_text(value::Value&& v);
value::TraverserValue text_into_computed_string(std::string_view text);

// ---- by() projections -------------------------------------------------------
// Each gives a value, none, or the error that ends the step.

using Projection = Result<std::optional<value::TraverserValue>>;

Projection project_by_property(const TraversalGraph& g, const value::TraverserValue& v,
                               std::string_view key);
Projection project_by_label(const TraversalGraph& g, const value::TraverserValue& v);  // T.label
Projection project_by_id(const TraversalGraph& g, const value::TraverserValue& v);     // T.id
Projection project_by_value(const TraversalGraph& g, const value::TraverserValue& v);  // T.value
Projection project_by_key(const TraversalGraph& g, const value::TraverserValue& v);    // T.key
Projection project_by_json_path(const TraversalGraph& g, const value::TraverserValue& v,
                                const value::JsonPath& path);
Projection project_by_column(const TraversalGraph& g, const value::TraverserValue& v,
                             Column column);
// A list of vertex labels is no projection: always a QueryExecution error.
Error vertex_labels_projection_error(std::span<const value::ShortString> labels);

}  // namespace knotwarden::graph
