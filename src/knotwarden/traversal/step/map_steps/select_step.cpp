/*
 * Picks values by key out of a traverser's surroundings and makes them its new value. SelectStep
 * works with fixed keys, SelectTraversalStep first runs a child to learn the key, and
 * SelectColumnStep takes the keys or values of a map or entry. The first two share select_by_key
 * for the lookup and project_selected for the by() modulators, and both rely on path analysis
 * having set by_needs_path_ before the run. Their map_next signals a drop with an empty optional,
 * which map_one reports as an error.
 */
#include "knotwarden/traversal/step/map_steps/select_step.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/step/shared/select_by_key.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;

// From this many keys on, SelectStep may build one label index instead of walking the path for
// each key.
constexpr std::size_t kIndexedKeys = 16;
constexpr std::string_view kDroppedWithoutBy = "select() dropped a traverser without a by() modulator";
constexpr std::string_view kDroppedByTraversal =
    "select() dropped a traverser in a context that cannot filter";

// One selected value projected by `by`; none drops the traverser.
Result<std::optional<TraverserValue>> select_one(TraversalContext& ctx, const Traverser& t,
                                                 const TraverserValue& lookup,
                                                 std::string_view key, Pop pop,
                                                 const ByProjection* by, bool needs_path,
                                                 const PathLabelIndex* index = nullptr) {
  KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v, select_by_key(ctx, t.path, lookup, key, pop, index));
  // A key that was not found returns before the projection, so by() never runs on a missing value.
  if (!v) return v;
  return project_selected(ctx, std::move(*v), by, needs_path, t.bulk);
}

Error dropped(const MapStep& step, std::string_view reason) {
  return error::make_error(
      error::TraverserError::QueryExecution{step.describe(), std::string(reason)});
}

}  // namespace

// ---- SelectStep ---------------------------------------------------------------

SelectStep::SelectStep(std::optional<std::vector<value::ShortString>> keys, Pop pop)
    : keys_(std::move(keys)), pop_(pop) {
  // An empty list is treated like a missing one, which leaves the other methods a single case to
  // test.
  if (keys_ && keys_->empty()) keys_.reset();
  // A single key yields the bare value, not a record, so slots and record keys are built only from
  // two keys on.
  if (keys_ && keys_->size() >= 2) {
    value::RecordKeys distinct;
    distinct.reserve(keys_->size());
    key_slots_.reserve(keys_->size());
    // Each key's slot by a hash lookup (the keys view keys_, which stays
    // put): a search of `distinct` would cost keys^2 for thousands.
    std::unordered_map<std::string_view, std::uint32_t> slot_of;
    slot_of.reserve(keys_->size());
    for (const value::ShortString& k : *keys_) {
      // emplace leaves an existing entry alone, so a repeated key gets its first slot back: a, b,
      // a gives the slots 0, 1, 0 and the distinct keys a, b.
      const auto [at, fresh] =
          slot_of.emplace(k.view(), static_cast<std::uint32_t>(distinct.size()));
      key_slots_.push_back(at->second);
      if (fresh) distinct.push_back(k);
    }
    // Shared so that every record this step produces can point at the same key list.
    record_keys_ = std::make_shared<const value::RecordKeys>(std::move(distinct));
  }
}

void SelectStep::display(std::string& out) const {
  out += "select(";
  if (pop_ != Pop::kLast) {
    out += "Pop.";
    out += error::pop_text(pop_);
    // The comma belongs only between the two arguments; without keys the Pop stands alone.
    if (keys_) out += ", ";
  }
  if (keys_) out += value::render_str_list(*keys_, keys_->size());
  out += ')';
  bys_.display(out);
}

ModulatorAnswer SelectStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

PathRequirement SelectStep::path_requirement() const {
  if (!keys_) return PathRequirement::none();
  // Asking for labels alone is enough only for the last value; any other Pop may need older
  // positions, so the whole path is kept.
  if (pop_ != Pop::kLast) return PathRequirement::whole();
  return PathRequirement::of_labels(*keys_);
}

Result<std::optional<Traverser>> SelectStep::map_next(TraversalContext& ctx, Traverser t) const {
  if (std::optional<Error> e = bys_.refusal("select")) return fail(std::move(*e));
  if (!keys_ || (keys_->size() >= 2 && !record_keys_)) {
    return fail(error::box_value_error(error::ValueOpError::PropertyNotFound{"label", "select"}));
  }
  // Prepared once, ahead of the loop, because all keys search the same value.
  KW_ASSIGN_OR_RETURN(const TraverserValue lookup, select_lookup_value(ctx, t.value));
  if (keys_->size() == 1) {
    // A single key takes the last by(), not the first: after by(x).by(y), y projects the value.
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v,
                        select_one(ctx, t, lookup, keys_->front().view(), pop_, bys_.last(),
                                   by_needs_path_));
    if (!v) return std::optional<Traverser>();
    t.value = std::move(*v);
    return std::optional<Traverser>(std::move(t));
  }
  // Sized up front because values are written by slot, and a repeated key writes its slot twice.
  value::TraverserValueList values(record_keys_->size());
  // Many keys: one walk of the path for all of them, where a walk per key
  // would cost keys × labels (a few keys walk, which allocates nothing). A
  // by() child may push to the arena the index points into, so with one
  // the path is walked per key.
  std::optional<PathLabelIndex> index;
  // Modulators that hold no child traversal do not rule the index out.
  if (keys_->size() >= kIndexedKeys && bys_.children().empty()) index.emplace(ctx.path_arena, t.path);
  for (std::size_t i = 0; i < keys_->size(); ++i) {
    // The modulator follows the position in the call, not the slot: in select(a, b, a) with two
    // modulators, the third key takes number 0 again.
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v,
                        select_one(ctx, t, lookup, (*keys_)[i].view(), pop_, bys_.cycled(i),
                                   by_needs_path_, index ? &*index : nullptr));
    // One key without a value drops the traverser; no partial record is made.
    if (!v) return std::optional<Traverser>();
    const std::size_t slot = i < key_slots_.size() ? key_slots_[i] : i;
    // A later repeat overwrites the earlier value, so with a, b, a and three modulators, the third
    // one's projection is what a holds.
    if (slot < values.size()) values[slot] = std::move(*v);
  }
  t.value = TraverserValue::record(record_keys_, std::move(values));
  return std::optional<Traverser>(std::move(t));
}

Result<Traverser> SelectStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) return fail(dropped(*this, kDroppedWithoutBy));
  return std::move(*out);
}

PathRequirement SelectStep::analyze_child_paths(PathAnalysisState& state) {
  // The modulators' need for paths is kept in the flag and handed to each projection, so nothing
  // more is asked of the traverser's own path here.
  by_needs_path_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

// ---- SelectTraversalStep ------------------------------------------------------

void SelectTraversalStep::display(std::string& out) const {
  out += "select(";
  if (pop_ != Pop::kLast) {
    out += "Pop.";
    out += error::pop_text(pop_);
    out += ", ";
  }
  write_child_traversal(out, key_traversal_.steps);
  out += ')';
  bys_.display(out);
}

ModulatorAnswer SelectTraversalStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

std::vector<const ChildTraversal*> SelectTraversalStep::child_traversals() const {
  // The key traversal always comes first, in this list and in the mutable one, followed by the
  // by() children.
  std::vector<const ChildTraversal*> out{&key_traversal_};
  for (const ChildTraversal* c : bys_.children()) out.push_back(c);
  return out;
}

std::vector<ChildTraversal*> SelectTraversalStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out{&key_traversal_};
  for (ChildTraversal* c : bys_.mutable_children()) out.push_back(c);
  return out;
}

PathRequirement SelectTraversalStep::analyze_child_paths(PathAnalysisState& state) {
  // What the key traversal reads must be on the incoming path, as it runs on the traverser itself,
  // so its requirement is passed up. The modulators only set the flag.
  PathRequirement own = analyze_child_traversal(state, key_traversal_, PathRequirement::none());
  by_needs_path_ = bys_.analyze_child_paths(state);
  return own;
}

Result<std::optional<Traverser>> SelectTraversalStep::map_next(TraversalContext& ctx,
                                                              Traverser t) const {
  if (std::optional<Error> e = bys_.refusal("select")) return fail(std::move(*e));
  // Runs on the unchanged traverser; a child without a result gives no key to look for, and the
  // traverser is dropped.
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, key_traversal_, t));
  if (!first) return std::optional<Traverser>();
  KW_ASSIGN_OR_RETURN(const TraverserValue key, select_lookup_value(ctx, first->value));
  KW_ASSIGN_OR_RETURN(const TraverserValue lookup, select_lookup_value(ctx, t.value));
  std::optional<TraverserValue> v;
  const value::Value* k = key.computed_value();
  // A text key takes the same route as a key written in the query, with the traverser's path and
  // pop_ taking part. Other keys are searched only in the map the traverser carries, where pop_
  // plays no role.
  if (k != nullptr && k->is_string()) {
    KW_ASSIGN_OR_RETURN(v, select_by_key(ctx, t.path, lookup, k->as_string()->view(), pop_));
  } else if (const value::TraverserValueMap* m = lookup.as_object()) {
    // Copied because found points into lookup, which is const and local to this call.
    if (const TraverserValue* found = m->get(key)) v = *found;
  } else if (const value::Value* plain = lookup.computed_value();
             plain != nullptr && (plain->is_object() || plain->is_map())) {
    // Keys that are not text compare as traverser values: search the map
    // as it converts.
    KW_ASSIGN_OR_RETURN(const TraverserValue converted,
                        value::traverser_value_from_value_ref(*plain));
    // The branch admits only objects and maps, which the unchecked as_object() relies on. The copy
    // is needed since converted ends with this block.
    if (const TraverserValue* found = converted.as_object()->get(key)) v = *found;
  }
  // This drop is for a key that was not found, the one after the projection for a by() that found
  // nothing.
  if (!v) return std::optional<Traverser>();
  KW_ASSIGN_OR_RETURN(v, project_selected(ctx, std::move(*v), bys_.last(), by_needs_path_, t.bulk));
  if (!v) return std::optional<Traverser>();
  t.value = std::move(*v);
  return std::optional<Traverser>(std::move(t));
}

Result<Traverser> SelectTraversalStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) return fail(dropped(*this, kDroppedByTraversal));
  return std::move(*out);
}

// ---- SelectColumnStep ---------------------------------------------------------

void SelectColumnStep::display(std::string& out) const {
  out += column_ == Column::kKeys ? "select(Column.keys)" : "select(Column.values)";
}

Result<Traverser> SelectColumnStep::map_one(TraversalContext& ctx, Traverser t) const {
  static constexpr std::string_view kMapOrEntry[] = {"map or entry"};
  // A property is judged by the value stored under it, so one that holds a map gives its columns,
  // and anything else is a type mismatch.
  if (t.value.as_vertex_property() != nullptr || t.value.as_edge_property() != nullptr) {
    const value::Value* stored = graph::element_property(run_graph(ctx), t.value);
    if (stored == nullptr) return fail(error::type_mismatch_error(kMapOrEntry, "null"));
    if (!stored->is_object() && !stored->is_map()) {
      return fail(error::type_mismatch_error(kMapOrEntry, value::value_type_name(*stored)));
    }
    KW_ASSIGN_OR_RETURN(t.value, value::column_of_plain(column_, *stored));
    return t;
  }
  // The value is moved in, so when no column could be extracted, the error text has to be taken
  // from out.value and not from t.
  KW_ASSIGN_OR_RETURN(value::ColumnOutcome out, value::apply_column(column_, std::move(t.value)));
  if (!out.extracted()) {
    const value::Value* c = out.value.computed_value();
    // A computed value is named by its value type; one without a plain value falls back to its
    // traverser kind.
    return fail(error::type_mismatch_error(
        kMapOrEntry, c != nullptr ? value::value_type_name(*c)
                                  : std::string(value::traverser_kind_name(out.value.kind()))));
  }
  t.value = std::move(out.value);
  return t;
}

}  // namespace knotwarden::traversal::step
