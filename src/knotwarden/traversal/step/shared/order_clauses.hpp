// OrderClauses: the sort clauses of order() and order(Scope.local), built
// from the by() modulators that follow the step, and the keyed sort they
// drive. A by() with a projection adds a clause (ascending); a by() holding
// only an Order token changes the order of the last clause, or, as the first
// by(), adds a clause over the value itself. A vertex-label list is kept as a
// clause but recorded as a refusal that the step reports when it runs.
//
// Sorting is stable over the clauses that follow the last Order.shuffle
// clause, after a Fisher-Yates shuffle with the run's generator when there is
// one; keys are compared by the total order of values, so mixed kinds never
// fail.
//
// Value type, owned by its step; used on the run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

struct ChildTraversal;

struct OrderClause {
  std::optional<ByProjection> key;  // none: the value itself
  Order order = Order::kAsc;
};

// The first by() a step could not use: its 1-based position and why.
struct ByRefusal {
  std::uint64_t position = 0;
  std::string_view reason;
};

// InvalidModulator for `step` ("order", "dedup", "sample") and a refusal.
Error by_refusal_error(std::string_view step, const ByRefusal& refusal);

class OrderClauses {
 public:
  void accept(ByProjection by);

  const std::vector<OrderClause>& clauses() const { return clauses_; }
  const std::optional<ByRefusal>& refusal() const { return refusal_; }
  // ".by(...)" per clause.
  void display(std::string& out) const;
  std::vector<const ChildTraversal*> child_traversals() const;
  std::vector<ChildTraversal*> mutable_child_traversals();

  // Keys per item: one per clause, or one (the value itself) without clauses.
  std::size_t key_width() const { return clauses_.empty() ? 1 : clauses_.size(); }
  // Appends the sort keys of one traverser to `keys` as plain values and
  // answers true; answers false, appending nothing, when a projection gives
  // nothing (the item is dropped).
  Result<bool> append_keys(TraversalContext& ctx, const Traverser& t,
                           std::vector<value::Value>& keys) const;
  // The order in which the keyed items go out (item i's keys at
  // [i * key_width(), (i + 1) * key_width())): indexes after the shuffle and
  // stable sort the clauses ask for. With `first`, only the first that
  // many of them (all where fewer), the same as those of the whole sort: a
  // partial sort that breaks ties by the place an item had before it.
  std::vector<std::size_t> sorted_order(TraversalContext& ctx, const std::vector<value::Value>& keys,
                                        std::optional<std::size_t> first = std::nullopt) const;

 private:
  std::vector<OrderClause> clauses_;
  std::uint64_t by_count_ = 0;
  std::optional<ByRefusal> refusal_;
};

}  // namespace knotwarden::traversal::step
