/*
 * Groups a batch into one map. accept_by() stores the projections and records those the step
 * cannot use; process() reports such a refusal first, then value_mode() picks one of four runners
 * from the second by(). Each runner takes keys from group_key() and skips a traverser that has
 * none. Three of them take the batch apart or read it once, so exactly one runs per call, and the
 * finished map leaves as a single traverser.
 */
#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"

#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_projection.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using Kind = ByProjection::Kind;
using value::TraverserValue;
using value::TraverserValueMap;


// Sums bulks per key in a plain vector that runs parallel to the map, and writes the totals into
// the map only at the end.
Result<TraverserValueMap> run_count(TraversalContext& ctx, const ByProjection* key_by,
                                    TraverserBatch& input, std::string_view name) {
  TraverserValueMap map;
  std::vector<std::uint64_t> counts;
  for (const Traverser& t : input) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> key, group_key(ctx, key_by, t));
    if (!key) continue;
    bool added = false;
    const std::size_t at = group_position(map, std::move(*key), added);
    // A new key takes the next position in the map, so adding one counter here keeps counts[i] and
    // entry i together. Skipping it would make the next line index past the end.
    if (added) counts.push_back(0);
    if (__builtin_add_overflow(counts[at], t.bulk, &counts[at])) {
      return fail(error::bulk_overflow_error(name));
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The counter is unsigned but the result is a signed 64-bit integer. A total of 2^63 did not
    // wrap above, yet the cast below could not represent it.
    if (counts[i] > kMaxBulk) return fail(error::bulk_overflow_error(name));
    map.entry_at(i).value =
        TraverserValue::computed(value::Value::integer(static_cast<std::int64_t>(counts[i])));
  }
  return map;
}

// Collects one list of projected values per key, repeating each value as often as its traverser's
// bulk says.
Result<TraverserValueMap> run_project(TraversalContext& ctx, const ByProjection* key_by,
                                      const ByProjection* value_by, bool own_value,
                                      TraverserBatch& input) {
  const ExpansionLimits limits = ExpansionLimits::of(ctx);
  // Without bulks above 1 nothing is multiplied, so the total need not be checked. With them, the
  // whole batch is measured before the first copy: bulks 2 and 1 make 3, which fails under a limit
  // of 2.
  if (ctx.bulk_above_one) {
    std::uint64_t total = 0;
    for (const Traverser& t : input) {
      if (__builtin_add_overflow(total, t.bulk, &total)) {
        return fail(error::bulk_overflow_error("group"));
      }
    }
    // The sum includes traversers that may turn out to have no key or no value, since no
    // projection has run yet.
    if (total > limits.bulk_max_expansion) {
      return fail(error::bulk_expansion_limit_error(limits.bulk_max_expansion, total, "group"));
    }
  }
  TraverserValueMap map;
  std::vector<value::TraverserValueList> lists;
  for (Traverser& t : input) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> key, group_key(ctx, key_by, t));
    if (!key) continue;
    std::optional<TraverserValue> v;
    if (own_value) {
      // This empties the traverser, so it has to come after group_key() has read it.
      v = std::move(t.value);
    } else {
      KW_ASSIGN_OR_RETURN(v, group_eval_value(ctx, value_by, t));
    }
    bool added = false;
    const std::size_t at = group_position(map, std::move(*key), added);
    // The list is made before the test for a missing value, so a key whose traversers yield
    // nothing still appears, with an empty array.
    if (added) lists.emplace_back();
    if (!v || t.bulk == 0) continue;
    if (t.bulk > 1) {
      // The earlier check counted values; this one takes the value itself into account, and is
      // needed only where copies will be made.
      if (std::optional<Error> e = check_value_expansion(limits, *v, t.bulk, "group")) {
        return fail(std::move(*e));
      }
    }
    KW_TRY(unbulk_traverser(lists[at], std::move(*v), t.bulk, ctx.interrupt_state()));
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    map.entry_at(i).value = TraverserValue::array(std::move(lists[i]));
  }
  return map;
}

// Runs in two passes: the first sorts the traversers into one batch per key, the second feeds each
// batch to the child. A child such as fold() or limit() must see all of a key's traversers
// together, or it would answer for each one alone.
Result<TraverserValueMap> run_reduce(TraversalContext& ctx, const ByProjection* key_by,
                                     const ChildTraversal& child, TraverserBatch& input) {
  TraverserValueMap keys;
  std::vector<TraverserBatch> groups;
  for (Traverser& t : input) {
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> key, group_key(ctx, key_by, t));
    if (!key) continue;
    bool added = false;
    const std::size_t at = group_position(keys, std::move(*key), added);
    if (added) groups.emplace_back();
    groups[at].push_back(std::move(t));
  }
  // A second map is needed because a key is kept only if its child gives a result. The size has to
  // be read before take_entries() empties the first map.
  TraverserValueMap map(keys.size());
  std::vector<value::TraverserMapEntry> entries = std::move(keys).take_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    KW_ASSIGN_OR_RETURN(TraverserBatch out,
                        child_batch_results(ctx, child, std::move(groups[i]),
                                            child.child_index.value_or(0)));
    // A child that emits nothing drops its key, and of several results only the first is kept.
    if (out.empty()) continue;
    map.insert(std::move(entries[i].key), std::move(out.front().value));
  }
  return map;
}

// Runs the child for each traverser separately and keeps its first result; a later traverser of
// the same key replaces the value.
Result<TraverserValueMap> run_assign(TraversalContext& ctx, const ByProjection* key_by,
                                     const ChildTraversal& child, TraverserBatch& input) {
  TraverserValueMap map;
  for (const Traverser& t : input) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> key, group_key(ctx, key_by, t));
    if (!key) continue;
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, child, t));
    // A traverser without a result neither creates its key nor disturbs a value stored earlier.
    if (!first) continue;
    map.insert(std::move(*key), std::move(first->value));
  }
  return map;
}

}  // namespace

bool GroupStep::counts_per_label() const {
  // With a refused by() the step must still fail, so it may not be answered by a shortcut.
  if (refused_.message || bys_.empty() || bys_[0].kind() != Kind::kLabel) return false;
  if (is_count_) return true;
  const ByProjection* value_by = by_at(1);
  // group() with only a label key collects the elements themselves, not a count.
  if (value_by == nullptr) return false;
  return value_by->kind() == Kind::kCount ||
         (value_by->kind() == Kind::kTraversal && is_single_count(*value_by->child()));
}

GroupStep::ValueMode GroupStep::value_mode() const {
  if (is_count_) return ValueMode::kCount;
  const ByProjection* value_by = by_at(1);
  if (value_by == nullptr) return ValueMode::kProject;
  switch (value_by->kind()) {
    case Kind::kTraversal: {
      const ChildTraversal& c = *value_by->child();
      if (is_single_count(c)) return ValueMode::kCount;
      if (is_single_identity(c)) return ValueMode::kProject;
      // A child whose outcome depends on how many traversers it gets runs once per key; any other
      // can run per traverser.
      return has_bulk_sensitive_step(c.steps) ? ValueMode::kReduce : ValueMode::kAssign;
    }
    case Kind::kProperty:
    case Kind::kLabel:
    case Kind::kId:
    case Kind::kValue:
    case Kind::kIdentity:
    case Kind::kKey:
    case Kind::kJsonPath:
      return ValueMode::kProject;
    // By.Count lands here. So does a refused kind such as an order, but process() returns its
    // error before asking for the mode.
    default:
      return ValueMode::kCount;
  }
}

// Lets run_project() move the value out of the traverser instead of projecting a copy. A child of
// the single step identity() counts as the value itself, as in value_mode().
bool GroupStep::value_is_own() const {
  const ByProjection* value_by = by_at(1);
  return value_by == nullptr || value_by->kind() == Kind::kIdentity ||
         (value_by->kind() == Kind::kTraversal && is_single_identity(*value_by->child()));
}

// An identity by() is reported as none, so group_key() takes the value directly.
const ByProjection* GroupStep::key_by() const {
  const ByProjection* key_by = by_at(0);
  return key_by != nullptr && key_by->kind() == Kind::kIdentity ? nullptr : key_by;
}

std::optional<Error> GroupStep::refusal_error() const {
  return by_modulator_error(refused_, step_name());
}

void GroupStep::display(std::string& out) const {
  out += step_name();
  out += "()";
  display_bys(out);
}

void GroupStep::display_bys(std::string& out) const {
  for (const ByProjection& by : bys_) {
    out += ".by(";
    by.display(out);
    out += ')';
  }
}

ModulatorAnswer GroupStep::accept_by(ByProjection projection, std::string_view) {
  // Counted from 1, so a refusal names the by() by its place in the call chain.
  ++by_count_;
  switch (projection.kind()) {
    case Kind::kKeyList:
    case Kind::kColumn:
      refused_.record(by_count_, shared_by_refusal(projection));
      break;
    case Kind::kOrder:
      refused_.record(by_count_, "an order is not a projection this step can use");
      break;
    case Kind::kCount:
      // group_count() counts on its own; its one by() is the key.
      if (is_count_ && bys_.empty()) {
        refused_.record(by_count_, "an order or Count is not a projection; this step applies each by() to a value");
        break;
      }
      [[fallthrough]];
    default:
      // bys_ does not hold the current projection yet, so a non-empty list means this is at least
      // the second by(). A Count given as the second by() of group_count() falls through to here
      // as well.
      if (is_count_ && !bys_.empty()) refused_.record(by_count_, "group_count() takes a single by()");
      break;
  }
  // A refused projection is stored too, so display() still shows it and later ones keep their
  // positions.
  bys_.push_back(std::move(projection));
  return kTaken;
}

Result<TraverserBatch> GroupStep::process(TraversalContext& ctx, TraverserBatch input) const {
  // Run on every batch, an empty one too: a refused by() fails even when no
  // traverser arrives.
  if (std::optional<Error> e = refusal_error()) return fail(std::move(*e));
  const ByProjection* key_by = this->key_by();
  const ByProjection* value_by = by_at(1);
  // A placeholder that the switch replaces in each mode.
  Result<TraverserValueMap> map = TraverserValueMap();
  switch (value_mode()) {
    case ValueMode::kCount: map = run_count(ctx, key_by, input, step_name()); break;
    case ValueMode::kProject: map = run_project(ctx, key_by, value_by, value_is_own(), input); break;
    case ValueMode::kReduce: map = run_reduce(ctx, key_by, *value_by->child(), input); break;
    case ValueMode::kAssign: map = run_assign(ctx, key_by, *value_by->child(), input); break;
  }
  if (!map) return fail(std::move(map.error()));
  TraverserBatch out;
  out.push_back(Traverser{TraverserValue::object(std::move(*map)), kNoPath, 1, ctx.initial_sack});
  return out;
}

std::vector<const ChildTraversal*> GroupStep::child_traversals() const {
  return traversal_children(bys_);
}

std::vector<ChildTraversal*> GroupStep::mutable_child_traversals() {
  return traversal_children(bys_);
}

}  // namespace knotwarden::traversal::step
