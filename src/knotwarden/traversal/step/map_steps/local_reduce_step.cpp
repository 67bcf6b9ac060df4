/*
 * Feeds the elements of one traverser's collection to a ReduceAccumulator and puts the result back
 * into the same traverser. Plain lists are read in place, while other values are first turned into
 * a LocalCollection. map_next passes on a missing result as no traverser; map_one is built on it
 * and turns that case into an error, for callers that need a traverser back.
 */
#include "knotwarden/traversal/step/map_steps/local_reduce_step.hpp"

#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;
using value::Value;

// The plain list a traverser value holds in place: a computed list, or a
// stored property whose value is a list. Element tokens (id, label) hold
// their text, never a list.
const value::ValueList* plain_list(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const value::ComputedValue* c = v.as_computed()) return c->value.as_list();
  const auto* vp = v.as_vertex_property();
  const auto* ep = v.as_edge_property();
  if ((vp != nullptr && vp->is_token()) || (ep != nullptr && ep->is_token())) return nullptr;
  if (vp == nullptr && ep == nullptr) return nullptr;
  const Value* stored = graph::element_property(g, v);
  // Null stands both for a property that is gone and for one that is not a list; reduce then takes
  // the LocalCollection way.
  return stored != nullptr ? stored->as_list() : nullptr;
}

// v is consumed only on the second way. On the first, the list may lie inside v itself, so v has
// to stay whole until the loop is done.
Result<std::optional<Value>> reduce(Reducer reducer, const graph::TraversalGraph& g,
                                    TraverserValue&& v) {
  ReduceAccumulator acc(reducer);
  if (const value::ValueList* list = plain_list(g, v)) {
    // Looked up once for the whole list and passed with each element, so that an error can tell
    // where the element was read.
    const std::optional<error::ValueOrigin> origin = operand_origin(g, v);
    for (const Value& x : *list) KW_TRY(acc.add_value(x, origin ? &*origin : nullptr));
    return std::move(acc).finish();
  }
  // v is moved from here on, so only c may be read below.
  KW_ASSIGN_OR_RETURN(graph::LocalCollection c, graph::to_local_collection(g, std::move(v)));
  switch (c.kind()) {
    case graph::LocalCollection::Kind::kItems:
      for (const TraverserValue& x : *c.as_items()) KW_TRY(acc.add_traverser_value(&g, x));
      break;
    case graph::LocalCollection::Kind::kPathSteps:
      for (const value::TraverserPathStep& s : *c.as_path_steps()) {
        KW_TRY(acc.add_traverser_value(&g, s.value));
      }
      break;
    // Refused before anything is added, so even an empty map is an error and not a dropped
    // traverser.
    case graph::LocalCollection::Kind::kEntries: {
      static constexpr std::string_view kListOrNumber[] = {"list", "number"};
      return fail(error::type_mismatch_error(kListOrNumber, "map"));
    }
    case graph::LocalCollection::Kind::kSingle:
      KW_TRY(acc.add_traverser_value(&g, *c.as_single()));
      break;
  }
  return std::move(acc).finish();
}

}  // namespace

void LocalReduceStep::display(std::string& out) const {
  out += reducer_word(reducer_);
  out += "(Scope.local)";
}

Result<std::optional<Traverser>> LocalReduceStep::map_next(TraversalContext& ctx,
                                                           Traverser t) const {
  // Only the value is moved out of t. Bulk, path and sack stay in place and go on with the result
  // set below.
  KW_ASSIGN_OR_RETURN(std::optional<Value> result,
                      reduce(reducer_, run_graph(ctx), std::move(t.value)));
  if (!result) return std::optional<Traverser>();
  t.value = TraverserValue::computed(std::move(*result));
  return std::optional<Traverser>(std::move(t));
}

// Shares map_next's work, so both give the same value and differ only when there is no result.
Result<Traverser> LocalReduceStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (out) return std::move(*out);
  std::string reason(reducer_word(reducer_));
  reason += "(local) dropped a traverser in a context that cannot filter";
  return fail(error::make_error(error::TraverserError::QueryExecution{describe(), std::move(reason)}));
}

}  // namespace knotwarden::traversal::step
