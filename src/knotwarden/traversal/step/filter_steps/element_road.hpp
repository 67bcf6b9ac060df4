// The road by which the has-steps turn a traverser's value into what they
// test: live element records, the current value behind a property
// reference, and the errors of that road in the common words ("Cast
// exception: expected type [...]", "Property '...' not found on element
// type '...'").
//
// Reads the graph the run holds, in place; nothing here writes or copies
// a stored value. Used on the run's thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/traversal/graph_predicate_context.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

// The kinds a has-step with a key names when it refuses a value; records
// and objects are accepted too but, as users know the message, not named.
inline constexpr std::string_view kHasAcceptedKinds[] = {"computed", "vertexProperty",
                                                          "edgeProperty", "vertex", "edge"};

// A live vertex's or edge's record, or nullptr for a stale reference.
const graph::VertexRecord* live_vertex(const TraversalContext& ctx, value::VertexRef r);
const graph::EdgeRecord* live_edge(const TraversalContext& ctx, value::EdgeRef r);

// The stored property `key` of a live element; nullptr when it has none
// (an edge that never had a property map holds no key).
const value::Value* vertex_property(const graph::VertexRecord& rec, std::string_view key);
// By an address valid until the graph is next written (see
// TraversalGraph::edge_property_value); a test of the value alone reads it
// through TraversalGraph::with_edge_property instead.
const value::Value* edge_property(const graph::TraversalGraph& g, const graph::EdgeRecord& rec,
                                  std::string_view key);

// The current stored value behind a VertexProperty or EdgeProperty value;
// PropertyNotFound with the reference's own key when its owner is gone or
// no longer holds the key.
Result<const value::Value*> referenced_property(const TraversalContext& ctx,
                                                const value::TraverserValue& v);
// The same, except that a token reference (id(), label(), labels()) gives
// the element's own field, kept in `token`, which must outlive the answer.
Result<const value::Value*> referenced_value(const TraversalContext& ctx,
                                             const value::TraverserValue& v,
                                             std::optional<value::Value>& token);

// The value of the first record field named `key` (bytes compared), or
// nullptr.
const value::TraverserValue* record_field(const value::Record& r, std::string_view key);
// The entry of an object map under the computed string `key`, or nullptr.
const value::TraverserValue* object_member(const value::TraverserValueMap& m,
                                           std::string_view key);

// The text of an object-map key that names a key: a computed string or a
// property reference's key; none for every other key.
std::optional<std::string_view> key_like_text(const value::TraverserValue& key);

// The CastException of a refused value, naming its kind.
Error kind_cast_error(std::span<const std::string_view> expected, const value::TraverserValue& v);
Error kind_cast_error(std::initializer_list<std::string_view> expected,
                      const value::TraverserValue& v);
// The CastException a has-step gives at an edge that is gone: expected
// "edge", got "null".
Error stale_edge_error();
// The CastException of a plain value that is no object: expected "object",
// got its type name.
Error not_an_object_error(const value::Value& v);
Error property_not_found_error(std::string_view key, std::string_view element_type);

// The predicate view of the run: its graph and its path arena.
GraphPredicateContext predicate_context(const TraversalContext& ctx);

}  // namespace knotwarden::traversal::step
