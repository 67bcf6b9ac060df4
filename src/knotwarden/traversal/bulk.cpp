/*
 * Merges equal traversers into the first of them, either through a hash table over any mergeable
 * value or through an array indexed by vertex slot. The hashed way runs in two passes: the first
 * only notes a leader, a bulk and perhaps a sack for each traverser in side vectors, and the
 * second writes these back and emits the leaders in arrival order. The slot way checks the whole
 * batch first and then compacts it in place. Sums go through the checked helpers, and a run that
 * has summed bulks sets ctx.bulk_above_one.
 */
#include "knotwarden/traversal/bulk.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/apply_operator.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::traversal {

Result<std::uint64_t> checked_bulk_count(std::int64_t count, std::string_view step) {
  // The sign is tested before the cast, which would turn -1 into 2^64 - 1. A non-negative int64
  // cannot exceed kMaxBulk, so no upper check is needed.
  if (count < 0) return fail(error::bulk_overflow_error(step));
  return static_cast<std::uint64_t>(count);
}

Result<std::uint64_t> checked_bulk_add(std::uint64_t a, std::uint64_t b, std::string_view step) {
  std::uint64_t sum = 0;
  // Two separate limits: the builtin catches a sum that wraps 64 bits, the comparison one that
  // fits but passes the ceiling, such as kMaxBulk + 1 = 2^63.
  if (__builtin_add_overflow(a, b, &sum) || sum > kMaxBulk) {
    return fail(error::bulk_overflow_error(step));
  }
  return sum;
}

Result<std::uint64_t> checked_bulk_mul(std::uint64_t a, std::uint64_t b, std::string_view step) {
  std::uint64_t product = 0;
  // Both tests are needed: 2^32 * 2^32 wraps to 0, which the comparison alone would let through,
  // while 2^32 * 2^31 = 2^63 does not wrap and is caught only by the comparison.
  if (__builtin_mul_overflow(a, b, &product) || product > kMaxBulk) {
    return fail(error::bulk_overflow_error(step));
  }
  return product;
}
namespace {

using value::TraverserKind;
using value::TraverserValue;

// Open-addressing table from a bulk key (stored as the leader's index into
// the batch, with its hash) to that leader; keys are compared through the
// batch, so nothing is copied while grouping.
class LeaderTable {
 public:
  explicit LeaderTable(std::size_t expected) { rehash(capacity_for(expected)); }

  std::size_t size() const { return size_; }
  // Room for `n` keys without growing.
  void expect(std::size_t n) {
    // Only ever grows the table; an estimate below the present capacity changes nothing.
    if (capacity_for(n) > slots_.size()) rehash(capacity_for(n));
  }

  // The leader of an equal key, or none after inserting `index` as a leader.
  template <typename Eq>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, std::uint32_t index, Eq&& eq) {
    // Keeping the table at most half full guarantees an empty slot, without which the probe loop
    // below might never end.
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    std::size_t pos = hash & mask_;
    while (true) {
      Slot& s = slots_[pos];
      if (s.index_plus_one == 0) {
        // The index is stored plus one so that traverser 0 can be a leader while 0 still marks an
        // empty slot.
        s = {hash, index + 1};
        ++size_;
        return std::nullopt;
      }
      // The full hash is compared first, so the costlier key comparison runs only when hashes
      // match; it still has the last word on collisions.
      if (s.hash == hash && eq(s.index_plus_one - 1)) return s.index_plus_one - 1;
      // Linear probing, wrapping at the end through the mask. Stopping at the first empty slot is
      // valid because entries are never removed.
      pos = (pos + 1) & mask_;
    }
  }

 private:
  struct Slot {
    // Kept whole so that growing can place entries anew without going back to the batch.
    std::uint64_t hash = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty
  };

  // A power of two, as masking requires, with at least two slots per key: 100 keys give 200,
  // rounded up to 256.
  static std::size_t capacity_for(std::size_t n) {
    return std::bit_ceil(std::max<std::size_t>(16, n * 2));
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    // The stored keys are already distinct, so each entry just takes the next empty slot with no
    // equality test.
    for (const Slot& s : old) {
      if (s.index_plus_one == 0) continue;
      std::size_t pos = s.hash & mask_;
      while (slots_[pos].index_plus_one != 0) pos = (pos + 1) & mask_;
      slots_[pos] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Works on clones because apply_operator consumes its operands while other traversers may still
// refer to the same sacks. The leader's reference changes only once the operator has succeeded.
Status merge_sacks(TraversalContext& ctx, Operator op, SackRef& leader, SackRef other) {
  value::Value left = value::clone_value(ctx.sack_arena.get(leader));
  value::Value right = value::clone_value(ctx.sack_arena.get(other));
  auto merged = apply_operator(op, std::move(left), std::move(right));
  if (!merged.has_value()) return fail(error::box_value_error(std::move(merged.error())));
  KW_ASSIGN_OR_RETURN(leader, ctx.sack_arena.physical_value_of(std::move(*merged)));
  return {};
}

}  // namespace

bool is_mergeable(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex:
    case TraverserKind::kEdge:
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty:
      return true;
    case TraverserKind::kComputed: {
      const value::Value& p = *v.computed_value();
      return p.is_null() || p.is_string() || p.is_number() || p.is_bool() || p.is_uuid();
    }
    default:
      return false;
  }
}

// Must agree with bulk_key_eq: equal keys with different hashes would miss each other in the table
// and both become leaders.
std::uint64_t hash_bulk_key(const BulkKey& key) {
  return value::hash_bulk_key(*key.value, key.path,
                              key.sack != kNoSack ? std::optional<std::uint32_t>(key.sack)
                                                  : std::nullopt);
}

bool bulk_key_eq(const BulkKey& a, const BulkKey& b) {
  // The references themselves are compared, not the paths or sacks behind them.
  if (a.path != b.path || a.sack != b.sack) return false;
  const TraverserValue& x = *a.value;
  const TraverserValue& y = *b.value;
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case TraverserKind::kVertex:
      return *x.as_vertex() == *y.as_vertex();
    case TraverserKind::kEdge:
      return *x.as_edge() == *y.as_edge();
    case TraverserKind::kVertexProperty:
      return x.as_vertex_property()->vertex == y.as_vertex_property()->vertex &&
             x.as_vertex_property()->key.view() == y.as_vertex_property()->key.view();
    case TraverserKind::kEdgeProperty:
      return x.as_edge_property()->edge == y.as_edge_property()->edge &&
             x.as_edge_property()->key.view() == y.as_edge_property()->key.view();
    case TraverserKind::kComputed: {
      const value::ComputedValue& c = *x.as_computed();
      const value::ComputedValue& d = *y.as_computed();
      // A computed value's origin is part of its identity: equal values from different origins
      // stay apart, as do one with an origin and one without.
      if (c.has_origin() != d.has_origin()) return false;
      if (c.has_origin() && !(c.origin == d.origin)) return false;
      return value::value_eq(c.value, d.value);
    }
    default:
      // The other kinds are unequal even to themselves, in line with is_mergeable.
      return false;
  }
}

bool merge_traversers(const TraversalContext& ctx) {
  // bulk_traversers does not look at loop_merge, so a direct call can still merge when this
  // returns false.
  return ctx.loop_merge && ctx.options.bulk_merge && !ctx.options.bulk_one &&
         !ctx.sack_merge_operator && !ctx.graph_writes;
}

Result<BulkResult> bulk_traversers(TraversalContext& ctx, TraverserBatch traversers,
                                   std::string_view step_name, bool lazy) {
  const std::size_t n = traversers.size();
  // A run that writes merges nothing, barrier() included: a merged bulk
  // must never stand for several writes.
  if (!ctx.options.bulk_merge || ctx.graph_writes || n < 2 ||
      ctx.path_mode() == PathMode::kWhole) {
    return BulkResult{std::move(traversers), true};
  }
  const std::optional<Operator> op = ctx.sack_merge_operator;
  const bool one = ctx.options.bulk_one;
  // With an operator the sack must stay out of the key, or traversers with different sacks would
  // never meet to be combined. Under bulk.one without an operator, sacked traversers skip the
  // table altogether.
  const bool sack_in_key = !op && !one;

  const std::size_t window = lazy ? std::min(n, kLazyWindow) : n;
  std::vector<std::uint64_t> bulks;
  std::vector<std::uint32_t> leaders;
  std::vector<SackRef> sacks;
  bulks.reserve(window);
  leaders.reserve(window);
  if (op) sacks.reserve(window);
  // The table is sized by the distinct keys, not the traversers: those of
  // the batch's head, then as many more as that share of new keys in the
  // head foretells for the rest. A million traversers at a thousand values
  // make a table of a thousand (it grows where the foretelling falls short).
  LeaderTable table(std::min(n, kLazyWindow));
  std::size_t merges = 0;

  for (std::size_t i = 0; i < n; ++i) {
    KW_TRY(ctx.tick());
    // Reached only when n is above 4096, so a batch of exactly that size is finished. Giving up
    // can hand back the original batch because merged bulks and sacks so far exist only in the
    // side vectors.
    if (i == kLazyWindow) {
      if (lazy && merges < kLazyMinMerges) return BulkResult{std::move(traversers), false};
      // For example, 2048 keys in the head of 40960 traversers foretell 2048 + 2048 * 36864 / 4096
      // = 20480 keys, hence 65536 slots.
      table.expect(std::min(n, table.size() + (table.size() * (n - i)) / kLazyWindow));
    }
    Traverser& t = traversers[i];
    bulks.push_back(t.bulk);
    if (op) sacks.push_back(t.sack);
    const auto index = static_cast<std::uint32_t>(i);
    // Such a traverser leads itself and never enters the table, so no later one can merge into it.
    if (!is_mergeable(t.value) || (!op && one && t.sack != kNoSack)) {
      leaders.push_back(index);
      continue;
    }
    const BulkKey key{&t.value, t.path, sack_in_key ? t.sack : kNoSack};
    const std::optional<std::uint32_t> leader =
        table.find_or_insert(hash_bulk_key(key), index, [&](std::uint32_t other) {
          const Traverser& o = traversers[other];
          return bulk_key_eq(key, BulkKey{&o.value, o.path, sack_in_key ? o.sack : kNoSack});
        });
    if (!leader) {
      leaders.push_back(index);
      continue;
    }
    // Under bulk.one the leader keeps its own bulk and the others' bulks are dropped.
    if (!one) {
      KW_ASSIGN_OR_RETURN(bulks[*leader], checked_bulk_add(bulks[*leader], t.bulk, step_name));
    }
    // The leader's sack so far is the left operand, so for operators such as minus the arrival
    // order decides the result.
    if (op) KW_TRY(merge_sacks(ctx, *op, sacks[*leader], t.sack));
    leaders.push_back(*leader);
    ++merges;
  }

  if (merges == 0) return BulkResult{std::move(traversers), true};
  if (!one) ctx.bulk_above_one = true;
  TraverserBatch out;
  // Each merge removes exactly one traverser, so this is the final size.
  out.reserve(n - merges);
  for (std::size_t k = 0; k < n; ++k) {
    // Only a leader carries its own index here; every other entry points back to an earlier
    // traverser.
    if (leaders[k] != k) continue;
    Traverser& t = traversers[k];
    t.bulk = bulks[k];
    if (op) t.sack = sacks[k];
    out.push_back(std::move(t));
  }
  return BulkResult{std::move(out), true};
}

// Always sums bulks and consults none of the bulk options, graph_writes or the path mode, so the
// caller must have settled that merging is allowed.
Result<std::optional<TraverserBatch>> bulk_vertices_by_slot(TraversalContext& ctx, TraverserBatch& traversers,
                                                           std::string_view step_name, std::uint32_t slots) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // The first traverser at each slot; checked before anything changes.
  std::vector<std::uint32_t> leader(slots, kNone);
  for (std::size_t i = 0; i < traversers.size(); ++i) {
    const Traverser& t = traversers[i];
    const value::VertexRef* v = t.value.as_vertex();
    if (v == nullptr || t.path != kNoPath || t.sack != kNoSack || v->slot >= slots) return std::nullopt;
    std::uint32_t& first = leader[v->slot];
    if (first == kNone) {
      first = static_cast<std::uint32_t>(i);
    } else if (traversers[first].value.as_vertex()->stamp != v->stamp) {
      // One array cell cannot keep two vertices apart, so two stamps at one slot rule this way
      // out.
      return std::nullopt;
    }
  }
  std::size_t kept = 0;
  // From here the batch changes in place: an error return can leave it partly merged, and none is
  // no longer a possible answer.
  for (std::size_t i = 0; i < traversers.size(); ++i) {
    KW_TRY(ctx.tick());
    const std::uint32_t first = leader[traversers[i].value.as_vertex()->slot];
    // The array holds old indexes until a leader is reached, then its new place. For slots 7, 7,
    // 5, 5 the leader of 5 is at index 2 and moves to 1; index 3 then finds 1 and adds its bulk
    // there.
    if (first == i) {
      // Leaders close up in place, in arrival order; a leader's new place is
      // never after its old one, and later traversers add to it there.
      leader[traversers[i].value.as_vertex()->slot] = static_cast<std::uint32_t>(kept);
      // Comes after the slot's last read, since the move gives the traverser away; the test avoids
      // moving one onto itself.
      if (kept != i) traversers[kept] = std::move(traversers[i]);
      ++kept;
      continue;
    }
    Traverser& into = traversers[first];
    KW_ASSIGN_OR_RETURN(into.bulk, checked_bulk_add(into.bulk, traversers[i].bulk, step_name));
  }
  if (kept != traversers.size()) ctx.bulk_above_one = true;
  traversers.erase(traversers.begin() + static_cast<std::ptrdiff_t>(kept), traversers.end());
  return std::optional<TraverserBatch>(std::move(traversers));
}

}  // namespace knotwarden::traversal
