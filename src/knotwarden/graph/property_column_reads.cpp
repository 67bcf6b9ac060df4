#include "knotwarden/graph/property_column_reads.hpp"

#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

const PropertyColumn* ColumnReads::column(const TraversalGraph& g, ElementKind kind, std::string_view key) {
  const std::uint64_t epoch = g.record_epoch(kind);
  const auto matches = [&](const Held& h) {
    return h.graph == &g && h.kind == kind && h.key.view() == key;
  };
  Held* found = matches(held_[last_]) ? &held_[last_] : nullptr;
  for (std::size_t i = 0; found == nullptr && i < kHeld; ++i) {
    if (matches(held_[i])) {
      found = &held_[i];
      last_ = i;
    }
  }
  if (found != nullptr && found->epoch == epoch) return found->column.get();
  if (found == nullptr) {
    last_ = next_;
    next_ = (next_ + 1) % kHeld;
    found = &held_[last_];
    found->graph = &g;
    found->kind = kind;
    found->key = value::ShortString(key);
  }
  // Let go first: the graph brings a column nobody else holds in line in
  // place, rather than copying it.
  found->column.reset();
  found->column = g.property_column(kind, key);
  found->epoch = epoch;
  return found->column.get();
}

}  // namespace knotwarden::graph
