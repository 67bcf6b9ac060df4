/*
 * Gathers by() modulators into sort clauses and sorts keyed items by them. The keys of all items
 * lie in one flat vector, key_width() per item: append_keys adds a row per traverser, and
 * sorted_order then answers item indexes rather than moving the items. Both derive the row width
 * from the clauses, so the modulators must all be accepted before the first row is added.
 */
#include "knotwarden/traversal/step/shared/order_clauses.hpp"

#include <algorithm>
#include <numeric>

#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/random_draw.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal::step {

Error by_refusal_error(std::string_view step, const ByRefusal& refusal) {
  return error::make_error(error::TraverserError::InvalidModulator{
      std::string(step), refusal.position, "by()", std::string(refusal.reason)});
}

void OrderClauses::accept(ByProjection by) {
  // Counts each by(), even one that only changes an order, so a refusal names its place in the
  // script: a key list after by("a").by(Order.desc) is reported at position 3 although it is the
  // second clause.
  ++by_count_;
  if (by.kind() == ByProjection::Kind::kOrder) {
    if (clauses_.empty()) {
      clauses_.push_back(OrderClause{std::nullopt, by.order_token()});
    } else {
      // A later order replaces an earlier one on the same clause, so
      // by("a").by(Order.desc).by(Order.asc) sorts ascending.
      clauses_.back().order = by.order_token();
    }
    return;
  }
  // Only the first refusal is kept. This must run before the push below, which moves `by` away.
  if (by.kind() == ByProjection::Kind::kKeyList && !refusal_) {
    refusal_ = ByRefusal{by_count_, shared_by_refusal(by)};
  }
  clauses_.push_back(OrderClause{std::move(by), Order::kAsc});
}

void OrderClauses::display(std::string& out) const {
  for (const OrderClause& c : clauses_) {
    out += ".by(";
    // A clause without a key prints its order even when ascending, since the parentheses would
    // otherwise be empty.
    if (!c.key) {
      out += error::order_text(c.order);
    } else {
      c.key->display(out);
      if (c.order != Order::kAsc) {
        out += ", ";
        out += error::order_text(c.order);
      }
    }
    out += ')';
  }
}

std::vector<const ChildTraversal*> OrderClauses::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  for (const OrderClause& c : clauses_) {
    if (c.key && c.key->child() != nullptr) out.push_back(c.key->child());
  }
  return out;
}

std::vector<ChildTraversal*> OrderClauses::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  for (OrderClause& c : clauses_) {
    if (c.key && c.key->mutable_child() != nullptr) out.push_back(c.key->mutable_child());
  }
  return out;
}

Result<bool> OrderClauses::append_keys(TraversalContext& ctx, const Traverser& t,
                                       std::vector<value::Value>& keys) const {
  // Keys below this mark belong to earlier items. A projection that fails or gives nothing cuts
  // back to it, so that the following rows stay aligned: with two clauses and three items stored,
  // a miss on the second key of the fourth shrinks the vector from 7 to 6.
  const std::size_t mark = keys.size();
  if (clauses_.empty()) {
    KW_ASSIGN_OR_RETURN(value::Value v, resolve_traverser_value(run_graph(ctx), t.value));
    keys.push_back(std::move(v));
    return true;
  }
  for (const OrderClause& c : clauses_) {
    if (!c.key) {
      KW_ASSIGN_OR_RETURN(value::Value v, resolve_traverser_value(run_graph(ctx), t.value));
      keys.push_back(std::move(v));
      continue;
    }
    Result<std::optional<value::TraverserValue>> projected = project_by(ctx, *c.key, t);
    if (!projected || !*projected) {
      keys.resize(mark);
      if (!projected) return fail(std::move(projected.error()));
      return false;
    }
    Result<value::Value> v = resolve_traverser_value(run_graph(ctx), **projected);
    if (!v) {
      keys.resize(mark);
      return fail(std::move(v.error()));
    }
    keys.push_back(std::move(*v));
  }
  return true;
}

namespace {

// Sorts `items` stably by `less`, or, with `first` below their number, puts
// the first `first` of that order in front and drops the rest: `less` then
// breaks ties by an item's place in `items`, which makes the partial sort
// agree with the stable one.
template <typename Item, typename Less>
void stable_sort_first(std::vector<Item>& items, std::optional<std::size_t> first, Less&& less) {
  if (!first || *first >= items.size()) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  // A partial sort is not stable, so each item carries its starting place as the last tie-break.
  // For keys 3, 1, 1 and a limit of 1, the item at place 1 wins over the one at place 2, as in the
  // full sort.
  std::vector<std::pair<Item, std::size_t>> placed;
  placed.reserve(items.size());
  for (std::size_t p = 0; p < items.size(); ++p) placed.emplace_back(std::move(items[p]), p);
  const auto head = placed.begin() + static_cast<std::ptrdiff_t>(*first);
  std::partial_sort(placed.begin(), head, placed.end(), [&](const auto& a, const auto& b) {
    if (less(a.first, b.first)) return true;
    if (less(b.first, a.first)) return false;
    return a.second < b.second;
  });
  items.clear();
  for (auto it = placed.begin(); it != head; ++it) items.push_back(std::move(it->first));
}

}  // namespace

std::vector<std::size_t> OrderClauses::sorted_order(TraversalContext& ctx, const std::vector<value::Value>& keys,
                                                    std::optional<std::size_t> first) const {
  const std::size_t width = key_width();
  std::vector<std::size_t> order(keys.size() / width);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::size_t first_sorted = 0;  // the clauses before it take no part
  // Searches from the back because only the last shuffle counts: it discards whatever order
  // earlier clauses would give. With by("a").by(Order.shuffle).by("b"), first_sorted becomes 2,
  // and items with equal "b" keep their shuffled order.
  for (std::size_t c = clauses_.size(); c-- > 0;) {
    if (clauses_[c].order != Order::kShuffle) continue;
    shuffle_in_place(ctx.rng(), std::span<std::size_t>(order));
    first_sorted = c + 1;
    break;
  }
  // Without clauses first_sorted equals clauses_.size() too, so this flag tells a sort by the
  // value itself from a shuffle in last place.
  const bool by_value = clauses_.empty();
  if ((!by_value && first_sorted == clauses_.size()) || order.size() < 2) {
    if (first && *first < order.size()) order.resize(*first);
    return order;
  }
  if (width - first_sorted == 1) {
    // One clause in force over integers only (ages, counts, years): sort
    // the numbers themselves, in the order the shuffle left.
    const bool desc = !by_value && clauses_[first_sorted].order == Order::kDesc;
    std::vector<std::pair<std::int64_t, std::size_t>> ints;
    ints.reserve(order.size());
    for (const std::size_t i : order) {
      const std::optional<std::int64_t> n = keys[i * width + first_sorted].as_int();
      // One key that is not an integer ends the attempt. The size check then fails and the general
      // sort below runs on `order`, which is still unchanged.
      if (!n) break;
      ints.emplace_back(*n, i);
    }
    if (ints.size() == order.size()) {
      // Descending swaps the comparison instead of reversing a sorted result, which would also
      // reverse the items that tie.
      auto by_key = [desc](const auto& a, const auto& b) {
        return desc ? a.first > b.first : a.first < b.first;
      };
      stable_sort_first(ints, first, by_key);
      order.resize(ints.size());
      for (std::size_t k = 0; k < ints.size(); ++k) order[k] = ints[k].second;
      return order;
    }
  }
  stable_sort_first(order, first, [&](std::size_t a, std::size_t b) {
    // The first clause that differs decides. With rows (1, 5) and (1, 3) under ascending then
    // descending, the first keys tie and 5 goes ahead of 3. Rows equal throughout answer false
    // both ways, which leaves them to the stable order.
    for (std::size_t c = first_sorted; c < width; ++c) {
      const std::weak_ordering o = value::total_order_values(keys[a * width + c], keys[b * width + c]);
      if (o == 0) continue;
      const bool desc = !by_value && clauses_[c].order == Order::kDesc;
      return desc ? o > 0 : o < 0;
    }
    return false;
  });
  return order;
}

}  // namespace knotwarden::traversal::step
