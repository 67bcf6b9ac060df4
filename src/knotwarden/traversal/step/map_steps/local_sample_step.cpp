/*
 * Swaps the list or map a traverser carries for a random subset of its elements. map_one turns the
 * value into a LocalCollection and branches on the shape it finds, and draw thins the list or
 * entry vector it is handed. Each index comes from the generator in the context, so results depend
 * on the order in which traversers arrive.
 */
#include "knotwarden/traversal/step/map_steps/local_sample_step.hpp"

#include <utility>
#include <vector>

#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/random_draw.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

namespace {

// n items drawn without repetition, in drawing order; all of them, in
// order, when n covers them.
template <typename T>
std::vector<T> draw(TraversalContext& ctx, std::vector<T> items, std::uint64_t n) {
  if (n >= items.size()) return items;
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    // Each index covers only what remains: of five items, j = 1 takes the second, the fifth fills
    // its slot, and the next index is drawn from four.
    const auto j = static_cast<std::size_t>(uniform_index_64(ctx.rng(), items.size()));
    out.push_back(std::move(items[j]));
    // The test keeps the last item from being moved onto itself.
    if (j + 1 != items.size()) items[j] = std::move(items.back());
    items.pop_back();
  }
  return out;
}

}  // namespace

void LocalSampleStep::display(std::string& out) const {
  out += "sample(Scope.local, ";
  out += std::to_string(amount_);
  out += ')';
}

Result<Traverser> LocalSampleStep::map_one(TraversalContext& ctx, Traverser t) const {
  if (t.value.kind() == value::TraverserKind::kPath) return t;
  KW_ASSIGN_OR_RETURN(graph::LocalCollection c,
                      graph::convert_value_for_step(run_graph(ctx), std::move(t.value)));
  if (value::TraverserValueList* items = c.as_items()) {
    t.value = value::TraverserValue::array(draw(ctx, std::move(*items), amount_));
  } else if (graph::LocalEntries* entries = c.as_entries()) {
    t.value = graph::object_from_entries(draw(ctx, std::move(*entries), amount_));
  } else if (value::TraverserValue* single = c.as_single()) {
    t.value = std::move(*single);
  }
  return t;
}

}  // namespace knotwarden::traversal::step
