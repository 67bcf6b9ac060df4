/*
 * Builds a keyed group map in the side-effect table while passing its input batch on unchanged.
 * For each traverser, process works out a group key and then updates that key's accumulator, whose
 * kind follows from the value mode. In reduce mode it only collects traversers and marks the group
 * pending; finish then runs the value child over them and stores the result. Child traversals can
 * change the table, so neither method keeps a pointer into the map across a child run.
 */
#include "knotwarden/traversal/step/sideeffect_steps/group_side_effect_step.hpp"

#include <utility>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_projection.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

using value::TraverserValue;
using Mode = GroupStep::ValueMode;

namespace {

constexpr std::string_view kGroupFillers = "another group step";

Error mixed_reduction_error(std::string_view step, std::string_view key) {
  return error::make_error(error::TraverserError::QueryExecution{
      std::string(step), "side effect '" + std::string(key) +
                             "' is filled by group steps whose value by() reduce differently"});
}

// The group map under `key`, made empty when the key is absent. Looked up
// per traverser: a child run between two traversers may have replaced it.
Result<GroupMap*> group_map_for_key(TraversalContext& ctx, std::string_view key,
                                    std::string_view step) {
  // An entry already under the key is kept whatever its kind, so the cast below can give null;
  // that is reported as an error, not overwritten.
  SideEffectEntry& e =
      ctx.side_effect_table().find_or_insert(key, [] { return SideEffectEntry::group_map(); });
  GroupMapEffect* g = e.as<GroupMapEffect>();
  if (g == nullptr) return fail(side_effect_kind_error(step, key, e.kind(), kGroupFillers));
  return &g->groups;
}

// The accumulator of kind `A` under `group_key` of the map under `key`,
// inserted empty when the group key is new; a group key that another kind
// fills is refused.
template <typename A>
Result<A*> accumulator(TraversalContext& ctx, std::string_view key, TraverserValue group_key,
                       std::string_view step) {
  KW_ASSIGN_OR_RETURN(GroupMap * groups, group_map_for_key(ctx, key, step));
  // The empty accumulator counts only for a new group key. An existing one keeps its kind: if a
  // counting step made group "a", asking for GroupValues there gets null from get_if and the
  // mixed-reduction error.
  const std::size_t at = groups->find_or_insert(std::move(group_key), GroupAccumulator(A{}));
  A* acc = std::get_if<A>(&groups->accumulator_at(at));
  if (acc == nullptr) return fail(mixed_reduction_error(step, key));
  return acc;
}

}  // namespace

void GroupSideEffectStep::display(std::string& out) const {
  out += group_.step_name();
  out += "(";
  append_json_string(out, key_);
  out += ")";
  group_.display_bys(out);
}

void GroupSideEffectStep::register_side_effect(SideEffectTable& table) const {
  // Inserts only when absent, so a second step on the same key keeps the first one's map.
  if (!table.contains(key_)) table.insert(key_, SideEffectEntry::group_map());
}

Result<TraverserBatch> GroupSideEffectStep::process(TraversalContext& ctx,
                                                    TraverserBatch input) const {
  if (input.empty()) return input;
  // Checked after the empty-batch return, so a refused by() combination fails only once a
  // traverser arrives.
  if (std::optional<Error> refused = group_.refusal_error()) return fail(std::move(*refused));
  const std::string_view name = group_.step_name();
  const ByProjection* key_by = group_.key_by();
  const ByProjection* value_by = group_.value_by();
  const Mode mode = group_.value_mode();
  const bool own_value = group_.value_is_own();
  const ExpansionLimits limits = ExpansionLimits::of(ctx);
  for (const Traverser& t : input) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> gk, group_key(ctx, key_by, t));
    // A traverser without a group key adds nothing to the map but is still in the returned batch.
    if (!gk) continue;
    switch (mode) {
      case Mode::kCount: {
        KW_ASSIGN_OR_RETURN(GroupCount * c, accumulator<GroupCount>(ctx, key_, std::move(*gk), name));
        // Adds the whole bulk at once: a count of 5 and a bulk of 3 give 8. Both integer overflow
        // and a total above kMaxBulk fail the step.
        if (__builtin_add_overflow(c->count, t.bulk, &c->count) || c->count > kMaxBulk) {
          return fail(error::bulk_overflow_error(name));
        }
        break;
      }
      case Mode::kProject: {
        // Tested before the value by() runs, so an oversized bulk costs no child run. With a limit
        // of 1000, a bulk of 1500 fails here; a bulk of 1 passes under any limit.
        if (t.bulk > 1 && t.bulk > limits.bulk_max_expansion) {
          return fail(
              error::bulk_expansion_limit_error(limits.bulk_max_expansion, t.bulk, "group"));
        }
        std::optional<TraverserValue> v;
        if (own_value) {
          v = t.value;
        } else {
          KW_ASSIGN_OR_RETURN(v, group_eval_value(ctx, value_by, t));
        }
        if (v && t.bulk > 1) {
          if (std::optional<Error> e = check_value_expansion(limits, *v, t.bulk, "group")) {
            return fail(std::move(*e));
          }
        }
        // Fetched after the value is evaluated, since that child run could replace the map and
        // leave an earlier pointer dangling. The group is created even when there is no value, so
        // its list may be empty.
        KW_ASSIGN_OR_RETURN(GroupValues * l,
                            accumulator<GroupValues>(ctx, key_, std::move(*gk), name));
        if (v) KW_TRY(unbulk_traverser(l->values, std::move(*v), t.bulk, ctx.interrupt_state()));
        break;
      }
      case Mode::kReduce: {
        KW_ASSIGN_OR_RETURN(GroupPending * p,
                            accumulator<GroupPending>(ctx, key_, std::move(*gk), name));
        p->traversers.push_back(t);
        p->pending = true;
        break;
      }
      case Mode::kAssign: {
        KW_ASSIGN_OR_RETURN(std::optional<Traverser> first,
                            child_first_result(ctx, *value_by->child(), t));
        // No result leaves the map untouched: no group is created, and an existing one keeps its
        // value. Otherwise the latest traverser's result replaces the earlier one.
        if (!first) break;
        KW_ASSIGN_OR_RETURN(GroupAssigned * a,
                            accumulator<GroupAssigned>(ctx, key_, std::move(*gk), name));
        a->value = std::move(first->value);
        break;
      }
    }
  }
  return input;
}

Status GroupSideEffectStep::finish(TraversalContext& ctx) const {
  // The other modes store their values during process, so nothing is left to do.
  if (group_.value_mode() != Mode::kReduce) return {};
  SideEffectEntry* entry = ctx.side_effect_table().find(key_);
  GroupMapEffect* g = entry != nullptr ? entry->as<GroupMapEffect>() : nullptr;
  if (g == nullptr) return {};
  // Copies: the child run may change the table, and the collected
  // traversers stay for the next batch's reduction.
  std::vector<std::pair<std::size_t, TraverserBatch>> due;
  for (std::size_t i = 0; i < g->groups.size(); ++i) {
    const auto* p = std::get_if<GroupPending>(&g->groups.accumulator_at(i));
    // Groups without new traversers are skipped and keep their last reduction. A group that got 3
    // traversers in one batch and 2 in the next is reduced over 3, then over all 5.
    if (p != nullptr && p->pending) due.emplace_back(i, p->traversers);
  }
  const ChildTraversal& child = *group_.value_by()->child();
  for (auto& [at, traversers] : due) {
    KW_ASSIGN_OR_RETURN(TraverserBatch out,
                        child_batch_results(ctx, child, std::move(traversers),
                                            child.child_index.value_or(0)));
    // Looked up again after each child run, because the entry may be gone, of another kind or
    // shorter; such a group is skipped.
    SideEffectEntry* now = ctx.side_effect_table().find(key_);
    GroupMapEffect* still = now != nullptr ? now->as<GroupMapEffect>() : nullptr;
    if (still == nullptr || at >= still->groups.size()) continue;
    auto* p = std::get_if<GroupPending>(&still->groups.accumulator_at(at));
    if (p == nullptr || !p->pending) continue;
    // An empty result clears the previous batch's reduction, which would otherwise remain as a
    // stale value.
    if (out.empty()) {
      p->reduced.reset();
    } else {
      p->reduced = std::move(out.front().value);
    }
    p->pending = false;
  }
  return {};
}

}  // namespace knotwarden::traversal::step
