/*
 * Replaces a traverser's value with its local size. local_size picks the way to count by the
 * value's kind; plain values and resolved properties go on to plain_size, and other collections
 * report their own size.
 */
#include "knotwarden/traversal/step/map_steps/local_count_step.hpp"

#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;

// An empty list or map gives 0, while null, like any other single value, gives 1.
std::uint64_t plain_size(const value::Value& v) {
  if (const value::ValueList* l = v.as_list()) return l->size();
  if (const value::PropertyMap* o = v.as_object()) return o->size();
  if (const value::ValueMap* m = v.as_map()) return m->size();
  return 1;
}

// The stored value of a property; 1 when it is gone.
std::uint64_t stored_size(const TraversalContext& ctx, const value::TraverserValue& v) {
  if (ctx.graph == nullptr) return 1;
  Result<value::Value> stored = graph::resolve_plain_value(*ctx.graph, v);
  // A failed lookup is turned into 1 here, so the error does not reach map_one.
  return stored ? plain_size(*stored) : 1;
}

std::uint64_t local_size(const TraversalContext& ctx, const value::TraverserValue& v) {
  // The kind decides which accessor applies, so the pointers are dereferenced without a null
  // check.
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return plain_size(*v.computed_value());
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty:
      return stored_size(ctx, v);
    case TraverserKind::kArray:
      return v.as_array()->size();
    case TraverserKind::kRecord:
      return v.as_record()->values.size();
    case TraverserKind::kObject:
      return v.as_object()->size();
    case TraverserKind::kPath:
      return v.as_path()->steps.size();
    default:
      return 1;
  }
}

}  // namespace

Result<Traverser> LocalCountStep::map_one(TraversalContext& ctx, Traverser t) const {
  // Counted before the next line overwrites the value.
  const std::uint64_t n = local_size(ctx, t.value);
  t.value = value::TraverserValue::computed(value::Value::integer(static_cast<std::int64_t>(n)));
  return t;
}

}  // namespace knotwarden::traversal::step
