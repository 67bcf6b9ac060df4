/*
 * Turns the members of a value into [element, position] pairs or into a map keyed by position.
 * map_one first flattens whatever convert_value_for_step returns into one list of elements, so the
 * numbering after it has a single form to deal with. The output shape is set by the constructor or
 * by accept_with, and map_one only reads it.
 */
#include "knotwarden/traversal/step/map_steps/index_step.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

using value::TraverserValue;

void IndexStep::display(std::string& out) const {
  out += "index()";
  if (as_map_) out += ".with(WithOptions.indexer, WithOptions.map)";
}

// Answers nothing when the option is taken and the refusal text otherwise. A refused option leaves
// as_map_ as it was, and the last accepted one wins.
std::optional<std::string> IndexStep::accept_with(WithTokens w) {
  const auto key = static_cast<WithOptions>(w.first);
  if (key != WithOptions::kIndexer) {
    return std::string(error::with_options_text(key)) +
           " is not an option of index(), which takes WithOptions.indexer";
  }
  const auto v = static_cast<WithOptions>(w.second);
  if (v == WithOptions::kList || v == WithOptions::kMap) {
    as_map_ = v == WithOptions::kMap;
    return std::nullopt;
  }
  return std::string("WithOptions.indexer takes WithOptions.list or WithOptions.map");
}

Result<Traverser> IndexStep::map_one(TraversalContext& ctx, Traverser t) const {
  // t.value is moved from here and holds nothing usable until one of the two output branches
  // assigns it.
  KW_ASSIGN_OR_RETURN(graph::LocalCollection c,
                      graph::convert_value_for_step(run_graph(ctx), std::move(t.value)));
  value::TraverserValueList elements;
  if (value::TraverserValueList* items = c.as_items()) {
    elements = std::move(*items);
  } else if (graph::LocalEntries* entries = c.as_entries()) {
    elements.reserve(entries->size());
    for (graph::LocalEntry& e : *entries) {
      elements.push_back(TraverserValue::entry(std::move(e.first), std::move(e.second)));
    }
  } else if (graph::LocalPathSteps* steps = c.as_path_steps()) {
    elements.reserve(steps->size());
    for (value::TraverserPathStep& s : *steps) elements.push_back(std::move(s.value));
  } else {
    elements.push_back(std::move(*c.as_single()));
  }
  // Positions are signed 64-bit integers, so a larger index is clamped to the maximum instead of
  // turning negative.
  auto position = [](std::size_t i) {
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return TraverserValue::computed(value::Value::integer(
        static_cast<std::int64_t>(i > max ? max : static_cast<std::uint64_t>(i))));
  };
  if (as_map_) {
    value::TraverserValueMap out(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) out.insert(position(i), std::move(elements[i]));
    t.value = TraverserValue::object(std::move(out));
    return t;
  }
  // Rewrites the list in place: an element is moved into its pair before its slot is overwritten.
  // [a, b] becomes [[a, 0], [b, 1]].
  for (std::size_t i = 0; i < elements.size(); ++i) {
    value::TraverserValueList pair;
    pair.reserve(2);
    pair.push_back(std::move(elements[i]));
    pair.push_back(position(i));
    elements[i] = TraverserValue::array(std::move(pair));
  }
  t.value = TraverserValue::array(std::move(elements));
  return t;
}

}  // namespace knotwarden::traversal::step
