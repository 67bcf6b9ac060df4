// PredicateContext: what predicate evaluation reads of the graph and of the
// run while it tests traverser values: element ids, labels and properties,
// the resolution of a traverser value into a plain value, and the values the
// traverser's path carries under as() labels.
//
// The graph and the path arena sit above or beside the predicates, so the
// evaluation sees them only through this interface; the traversal
// implements it once per graph-access kind over its locked graph and the
// run's PathArena. Every call only reads. Texts and values it lends stay
// valid until the graph changes, which cannot happen during one test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class PredicateContext {
 public:
  virtual ~PredicateContext() = default;

  // The element's id text; ElementRemoved for a stale reference,
  // InvalidElementState ("vertex has no id" / "edge has no id") without one.
  virtual Result<std::string_view> vertex_id_text(VertexRef v) const = 0;
  virtual Result<std::string_view> edge_id_text(EdgeRef e) const = 0;
  // The vertex's first label / the edge's label; none when the element is
  // gone or has none.
  virtual std::optional<std::string_view> vertex_label(VertexRef v) const = 0;
  virtual std::optional<std::string_view> edge_label(EdgeRef e) const = 0;
  // A stored property; nullptr when the element is gone or lacks the key.
  virtual const Value* vertex_property(VertexRef v, std::string_view key) const = 0;
  virtual const Value* edge_property(EdgeRef e, std::string_view key) const = 0;
  // The detached plain value of any traverser value (resolve_plain_value):
  // none when its element is gone.
  virtual Result<std::optional<Value>> resolve_plain_value(const TraverserValue& v) const = 0;
  // A copy of the value of the newest entry on the path that carries the
  // label (path_arena_lookup); none for kNoPath or no such entry.
  virtual std::optional<TraverserValue> path_label_value(PathRef path,
                                                         std::string_view label) const = 0;
};

}  // namespace knotwarden::value
