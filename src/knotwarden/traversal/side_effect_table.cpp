/*
 * Keeps a run's named entries, renders them as traverser values and settles the units opened on
 * subgraph targets. Reading goes through side_effect_value(), or through
 * side_effect_value_building_graph() where a subgraph should come back as a graph; the latter
 * hands the other kinds to the former. Target units end in one of two ways: straight from the
 * table, or moved out by hold_subgraph_target_units() for a later end_target_units(). A unit that
 * takes neither way is rolled back by its destructor.
 */
#include "knotwarden/traversal/side_effect_table.hpp"

#include <limits>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/subgraph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal {

using value::TraverserValue;

std::string_view side_effect_kind_name(SideEffectKind kind) {
  switch (kind) {
    case SideEffectKind::kSingleValue:
      return "single value";
    case SideEffectKind::kValueList:
      return "list";
    case SideEffectKind::kValueSet:
      return "set";
    case SideEffectKind::kReducedValue:
      return "reduced value";
    case SideEffectKind::kSubgraph:
      return "subgraph";
    case SideEffectKind::kGroupMap:
      return "group map";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "side effect";
}

// One lookup serves both outcomes: entry() answers the position of an equal key or a Vacant slot,
// which insert_vacant() then fills without searching again.
bool TraverserValueSet::insert(TraverserValue v) {
  auto slot = members_.entry(std::move(v));
  auto* vacant = std::get_if<value::TraverserValueMap::Vacant>(&slot);
  if (vacant == nullptr) return false;
  members_.insert_vacant(std::move(*vacant), TraverserValue::computed(value::Value::null()));
  return true;
}

bool TraverserValueSet::contains(const TraverserValue& v) const {
  return members_.index_of(v).has_value();
}

// keys_ and accumulators_ must grow together, as a key's position is also its accumulator's index.
// With two groups present, a third key gets position 2 and its accumulator is pushed to index 2.
std::size_t GroupMap::find_or_insert(TraverserValue key, GroupAccumulator&& fresh) {
  auto slot = keys_.entry(std::move(key));
  if (const std::size_t* at = std::get_if<std::size_t>(&slot)) return *at;
  const std::size_t pos = keys_.insert_vacant(
      std::move(std::get<value::TraverserValueMap::Vacant>(slot)),
      TraverserValue::computed(value::Value::null()));
  accumulators_.push_back(std::move(fresh));
  return pos;
}

bool SubgraphEffect::collect(value::EdgeRef e) {
  // Slot 3 with stamp 7 gives 3 * 2^32 + 7 = 12884901895. The same slot under another stamp is
  // another edge. The cast comes first so that the shift by 32 happens in 64 bits.
  const std::uint64_t key = (static_cast<std::uint64_t>(e.slot) << 32) | e.stamp;
  if (!seen.insert(key).second) return false;
  edges.push_back(e);
  return true;
}

// Null when the name is absent. The map's nodes do not move on a rehash, so the pointer lasts
// until the entry is erased; a pointer got from as<T>() also ends when insert() replaces the
// entry.
SideEffectEntry* SideEffectTable::find(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

const SideEffectEntry* SideEffectTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<SideEffectEntry> SideEffectTable::insert(value::ShortString name,
                                                        SideEffectEntry entry) {
  auto it = entries_.find(std::string_view(name));
  if (it == entries_.end()) {
    entries_.emplace(std::move(name), std::move(entry));
    return std::nullopt;
  }
  // The old entry is moved out before its node is overwritten. If it is a subgraph, its target
  // unit goes along with it, and dropping the last share of a unit still open rolls that unit
  // back.
  std::optional<SideEffectEntry> old(std::move(it->second));
  it->second = std::move(entry);
  return old;
}

// While an entry is out, for_each() does not visit it, so a subgraph's target unit is not ended
// with the others unless the entry is put back first.
std::optional<SideEffectEntry> SideEffectTable::take(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  std::optional<SideEffectEntry> out(std::move(it->second));
  entries_.erase(it);
  return out;
}

void put_side_effect_value(ValueSetEffect& set, TraverserValue v) {
  set.members.insert(std::move(v));
}

TraverserValue render_group_map(const GroupMap& groups) {
  constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  value::TraverserValueMap out(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const GroupAccumulator& acc = groups.accumulator_at(i);
    std::optional<TraverserValue> rendered;
    if (const auto* c = std::get_if<GroupCount>(&acc)) {
      // Clamped before the cast: a count of 2^63 renders as 9223372036854775807, where a bare cast
      // would turn negative.
      rendered = TraverserValue::computed(
          value::Value::integer(static_cast<std::int64_t>(std::min(c->count, kMaxCount))));
    } else if (const auto* l = std::get_if<GroupValues>(&acc)) {
      rendered = TraverserValue::array(l->values);
    } else if (const auto* a = std::get_if<GroupAssigned>(&acc)) {
      rendered = a->value;
    } else if (const auto* p = std::get_if<GroupPending>(&acc); p != nullptr && p->reduced) {
      // Only the last reduction is read, none is run here: traversers collected since then are not
      // in the value. Before the first reduction `rendered` stays empty and the key is skipped
      // below.
      rendered = *p->reduced;
    }
    if (rendered) out.insert(groups.key_at(i), std::move(*rendered));
  }
  return TraverserValue::object(std::move(out));
}

Result<TraverserValue> side_effect_value(const SideEffectEntry& entry) {
  // One overload for each alternative of Repr; std::visit does not compile if a new kind has none.
  struct Render {
    Result<TraverserValue> operator()(const SingleValueEffect& s) const { return s.value; }
    Result<TraverserValue> operator()(const ValueListEffect& l) const {
      return TraverserValue::array(l.values);
    }
    Result<TraverserValue> operator()(const ValueSetEffect& s) const {
      value::TraverserValueList items;
      items.reserve(s.members.size());
      for (std::size_t i = 0; i < s.members.size(); ++i) items.push_back(s.members[i]);
      return TraverserValue::array(std::move(items));
    }
    Result<TraverserValue> operator()(const ReducedValueEffect& r) const {
      // Reads `current` alone; values still waiting in `pending` are not folded in.
      return value::traverser_value_from_value_ref(r.current);
    }
    Result<TraverserValue> operator()(const SubgraphEffect& s) const {
      value::TraverserValueList items;
      items.reserve(s.edges.size());
      for (const value::EdgeRef e : s.edges) items.push_back(TraverserValue::edge(e));
      return TraverserValue::array(std::move(items));
    }
    Result<TraverserValue> operator()(const GroupMapEffect& g) const {
      return render_group_map(g.groups);
    }
  };
  return std::visit(Render{}, entry.repr());
}

Result<TraverserValue> side_effect_value_building_graph(const SideEffectEntry& entry,
                                                        const graph::TraversalGraph& traversed) {
  const auto* sub = entry.as<SubgraphEffect>();
  if (sub == nullptr) return side_effect_value(entry);
  if (sub->target) return TraverserValue::graph(sub->target);
  const std::uint64_t changes = traversed.undo_log_size();
  // collect() only appends, so the edge count tells whether edges were added: a graph built from 3
  // edges is not reused once a fourth is collected.
  if (sub->built && sub->built->from == &traversed && sub->built->edges == sub->edges.size() &&
      sub->built->changes == changes) {
    return TraverserValue::graph(sub->built->graph);
  }
  std::vector<graph::ElementRef> edges;
  edges.reserve(sub->edges.size());
  for (const value::EdgeRef e : sub->edges) edges.push_back(graph::to_element_ref(e));
  graph::TraversalGraph built;
  // A failed copy returns here, before `built` is assigned, so a half-filled graph is never kept
  // for later reads.
  KW_TRY(graph::copy_subgraph_edges(traversed, edges, built));
  std::shared_ptr<graph::SharedGraph> shared = graph::SharedGraph::make(std::move(built));
  // The kept graph and the answer are shares of one graph, so later reads that match hand out this
  // same graph and not a fresh copy.
  sub->built = SubgraphEffect::Built{shared, &traversed, sub->edges.size(), changes};
  return TraverserValue::graph(std::move(shared));
}

Error side_effect_kind_error(std::string_view step, std::string_view key, SideEffectKind found,
                             std::string_view filler) {
  std::string reason = "side effect '";
  reason.append(key).append("' already holds a ").append(side_effect_kind_name(found)).append(", ");
  reason.append(step).append("(");
  // The key appears twice: raw between single quotes above, and here as a script string, so that
  // the call reads as it would in a query.
  value::write_script_string(reason, key);
  reason.append(") needs an unused key or one ").append(filler).append(" fills");
  return error::make_error(error::TraverserError::QueryExecution{std::string(step), std::move(reason)});
}

// Opens nothing itself: the unit under `token` must already be open on the guard's graph.
SubgraphEffect::TargetUnit::TargetUnit(std::unique_ptr<graph::WriteGuard> guard,
                                       std::uint64_t token)
    : guard_(std::move(guard)), token_(token) {}

// guard_ is destroyed only after this body, so the rollback still runs under the target's lock.
SubgraphEffect::TargetUnit::~TargetUnit() {
  if (open_) {
    guard_->graph().rollback_unit(
        token_, graph::RollbackReason::failed(std::string(graph::kPanicRollbackMessage)));
  }
}

graph::TraversalGraph& SubgraphEffect::TargetUnit::graph() const { return guard_->graph(); }

Status SubgraphEffect::TargetUnit::end(const std::string* reason) {
  if (!open_) return {};
  // Cleared before the unit is ended, so neither a second call nor the destructor touches it
  // again, even when the commit fails. guard_ stays held until the TargetUnit itself is destroyed.
  open_ = false;
  if (reason != nullptr) {
    guard_->graph().rollback_unit(token_, graph::RollbackReason::failed(*reason));
    return {};
  }
  return guard_->graph().commit_unit(token_);
}

// Afterwards the table's entries hold no unit, so end_subgraph_target_units() has nothing to end
// and the caller must pass `into` to end_target_units().
void hold_subgraph_target_units(SideEffectTable& table, PendingTargetUnits& into) {
  table.for_each([&](SideEffectEntry& entry) {
    SubgraphEffect* sub = entry.as<SubgraphEffect>();
    if (sub == nullptr || !sub->target_unit) return;
    into.units.push_back(std::move(sub->target_unit));
    sub->target_unit.reset();
  });
}

Status end_target_units(PendingTargetUnits& pending, const std::string* reason) {
  Status first;
  for (std::shared_ptr<SubgraphEffect::TargetUnit>& unit : pending.units) {
    Status s = unit->end(reason);
    // A failure does not stop the loop: if the second and third of three units fail to commit, all
    // three are still ended and the second's error is the answer.
    if (!s && first) first = std::move(s);
  }
  pending.units.clear();
  return first;
}

Status end_subgraph_target_units(SideEffectTable& table, const Error* run_error) {
  // Made once and kept in a local, since each end() call takes a pointer to it. Without a run
  // error the pointer is null, which means commit.
  const std::optional<std::string> reason =
      run_error != nullptr ? std::optional<std::string>(graph::error_display_text(*run_error))
                           : std::nullopt;
  Status first;
  table.for_each([&](SideEffectEntry& entry) {
    SubgraphEffect* sub = entry.as<SubgraphEffect>();
    if (sub == nullptr || !sub->target_unit) return;
    // end() must come before reset(): dropping the last share of an open unit would roll it back
    // instead of committing it.
    Status s = sub->target_unit->end(reason ? &*reason : nullptr);
    sub->target_unit.reset();
    if (!s && first) first = std::move(s);
  });
  return first;
}

}  // namespace knotwarden::traversal
