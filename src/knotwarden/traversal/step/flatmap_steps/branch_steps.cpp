#include "knotwarden/traversal/step/flatmap_steps/branch_steps.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_conversion.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

// A traverser like `t` (bulk, path, sack) holding `v`.
Traverser with_value(const Traverser& t, TraverserValue v) {
  return Traverser{std::move(v), t.path, t.bulk, t.sack};
}

// Appends the members of a plain list, object or map; false when `v` is
// none of them.
Result<bool> unfold_plain(const Traverser& t, const Value& v, TraverserBatch& out) {
  if (const value::ValueList* list = v.as_list()) {
    out.reserve(out.size() + list->size());
    for (const Value& item : *list) {
      KW_ASSIGN_OR_RETURN(TraverserValue member, value::traverser_value_from_value_ref(item));
      out.push_back(with_value(t, std::move(member)));
    }
    return true;
  }
  if (const value::PropertyMap* obj = v.as_object()) {
    for (const auto& entry : *obj) {
      KW_ASSIGN_OR_RETURN(TraverserValue member,
                          value::traverser_value_from_value_ref(entry.value()));
      out.push_back(with_value(
          t, TraverserValue::entry(
                 TraverserValue::computed(value::string_value_from_text(entry.key().view())),
                 std::move(member))));
    }
    return true;
  }
  if (const value::ValueMap* map = v.as_map()) {
    for (const auto& entry : *map) {
      KW_ASSIGN_OR_RETURN(TraverserValue key, value::traverser_value_from_value_ref(entry.key()));
      KW_ASSIGN_OR_RETURN(TraverserValue member,
                          value::traverser_value_from_value_ref(entry.value()));
      out.push_back(with_value(t, TraverserValue::entry(std::move(key), std::move(member))));
    }
    return true;
  }
  return false;
}

// The stored value behind a property reference, for unfold: none for the
// id and label keys, a removed element or a missing property.
const Value* unfoldable_property(const TraversalContext& ctx, const TraverserValue& v) {
  if (const value::VertexPropertyValue* p = v.as_vertex_property()) {
    if (p->key.view() == "id" || p->key.view() == "label" || ctx.graph == nullptr) return nullptr;
    const graph::VertexRecord* rec = ctx.graph->vertex(graph::to_element_ref(p->vertex));
    return rec != nullptr ? rec->properties.find(p->key.view()) : nullptr;
  }
  if (const value::EdgePropertyValue* p = v.as_edge_property()) {
    if (p->key.view() == "id" || p->key.view() == "label" || ctx.graph == nullptr) return nullptr;
    const graph::EdgeRecord* rec = ctx.graph->edge(graph::to_element_ref(p->edge));
    return rec != nullptr ? ctx.graph->edge_property_value(*rec, p->key.view()) : nullptr;
  }
  return nullptr;
}

// Runs every child on `t` in order and appends the results; with
// `first_only`, stops after the first child that yields. `units_wanted`:
// only the first that many bulk units of the output are looked at (at
// least one, so that whether a child yields stays known).
Status run_children(TraversalContext& ctx, const std::vector<ChildTraversal>& children,
                    const Traverser& t, bool first_only, std::optional<std::uint64_t> units_wanted,
                    TraverserBatch& out) {
  if (units_wanted) units_wanted = std::max<std::uint64_t>(*units_wanted, 1);
  for (const ChildTraversal& child : children) {
    KW_ASSIGN_OR_RETURN(TraverserBatch got, child_all_results(ctx, child, t, units_wanted));
    const bool yielded = !got.empty();
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (first_only && yielded) break;
  }
  return {};
}

void write_children(std::string& out, const std::vector<ChildTraversal>& children) {
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    write_child_traversal(out, children[i].steps);
  }
}

}  // namespace

bool needs_whole_batch(const Pipeline& steps) {
  for (const PipelineEntry& e : steps) {
    switch (e.family()) {
      case StepFamily::kBarrier:
      case StepFamily::kCount:
        return true;
      case StepFamily::kStart: {
        // A start that answers a count() or a group_count() folded into it
        // counts over every traverser it is given, as the barrier it took in.
        const auto* start = e.as<StartStep>();
        if (start != nullptr && (start->count_only() || start->group_count_by_label())) return true;
        break;
      }
      case StepFamily::kFlatBarrier: {
        const auto* flat = e.as<FlatBarrierStep>();
        if (flat == nullptr || flat->needs_whole_input()) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// ---- unfold -----------------------------------------------------------------------

Status UnfoldStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  TraverserValue& v = t.value;
  switch (v.kind()) {
    case TraverserKind::kComputed: {
      KW_ASSIGN_OR_RETURN(const bool unfolded, unfold_plain(t, *v.computed_value(), out));
      if (!unfolded) out.push_back(std::move(t));
      return {};
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      const Value* stored = unfoldable_property(ctx, v);
      if (stored != nullptr && (stored->as_list() != nullptr || stored->as_object() != nullptr ||
                                stored->as_map() != nullptr)) {
        KW_ASSIGN_OR_RETURN(const bool unfolded,
                            unfold_plain(t, value::clone_plain_value(*stored), out));
        (void)unfolded;  // a list, object or map always unfolds
        return {};
      }
      out.push_back(std::move(t));
      return {};
    }
    case TraverserKind::kPath: {
      const value::TraverserPath& path = *v.as_path();
      out.reserve(out.size() + path.steps.size());
      for (const value::TraverserPathStep& s : path.steps) out.push_back(with_value(t, s.value));
      return {};
    }
    case TraverserKind::kRecord: {
      value::Record& r = *v.as_record();
      const std::size_t n = std::min(r.keys ? r.keys->size() : 0, r.values.size());
      out.reserve(out.size() + n);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(with_value(
            t, TraverserValue::entry(
                   TraverserValue::computed(value::string_value_from_text((*r.keys)[i].view())),
                   std::move(r.values[i]))));
      }
      return {};
    }
    case TraverserKind::kObject: {
      for (const value::TraverserMapEntry& e : *v.as_object()) {
        out.push_back(with_value(t, TraverserValue::entry(e.key, e.value)));
      }
      return {};
    }
    case TraverserKind::kArray: {
      value::TraverserValueList& items = *v.as_array();
      out.reserve(out.size() + items.size());
      for (TraverserValue& item : items) out.push_back(with_value(t, std::move(item)));
      return {};
    }
    default:
      out.push_back(std::move(t));
      return {};
  }
}

// ---- element ----------------------------------------------------------------------

Status ElementStep::expand(TraversalContext&, Traverser t, TraverserBatch& out) const {
  const TraverserValue& v = t.value;
  std::optional<TraverserValue> owner;
  if (v.kind() == TraverserKind::kVertex || v.kind() == TraverserKind::kEdge) {
    out.push_back(std::move(t));
    return {};
  }
  if (const value::VertexPropertyValue* p = v.as_vertex_property()) {
    owner = TraverserValue::vertex(p->vertex);
  } else if (const value::EdgePropertyValue* p = v.as_edge_property()) {
    owner = TraverserValue::edge(p->edge);
  } else if (const value::ComputedValue* c = v.as_computed(); c != nullptr && c->has_origin()) {
    owner = TraverserValue::vertex(c->origin);
  }
  if (owner) out.push_back(with_value(t, std::move(*owner)));
  return {};
}

// ---- local / flat_map / optional ------------------------------------------------------

StepId ChildRunStep::step_id(Mode mode) {
  switch (mode) {
    case Mode::kLocal:
      return StepId::kLocal;
    case Mode::kFlatMap:
      return StepId::kFlatMap;
    default:
      return StepId::kOptional;
  }
}

void ChildRunStep::display(std::string& out) const {
  out += entry_name(mode_);
  out += '(';
  write_child_traversal(out, child_.steps);
  out += ')';
}

Status ChildRunStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(TraverserBatch got, child_all_results(ctx, child_, t));
  if (mode_ == Mode::kOptional && got.empty()) {
    out.push_back(std::move(t));
    return {};
  }
  for (Traverser& r : got) {
    if (mode_ == Mode::kFlatMap) {
      r.path = t.path;
      r.sack = t.sack;
    }
    out.push_back(std::move(r));
  }
  return {};
}

PathRequirement ChildRunStep::analyze_child_paths(PathAnalysisState& state) {
  const PathRequirement after = state.downstream;
  if (mode_ == Mode::kFlatMap) {
    return analyze_child_traversal(state, child_, PathRequirement::none());
  }
  PathRequirement req = analyze_child_traversal(state, child_, after);
  if (mode_ == Mode::kOptional) req = union_path_requirements(std::move(req), after);
  return req;
}

// ---- union / coalesce -------------------------------------------------------------------

void ChildListStep::display(std::string& out) const {
  out += entry_name();
  out += '(';
  write_children(out, children_);
  out += ')';
}

namespace {

bool starts_with_inject(const ChildTraversal& child) {
  return !child.steps.empty() && child.steps.front().family() == StepFamily::kInject;
}

}  // namespace

Status ChildListStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  if (!starts_ && mode_ == Mode::kCoalesce) {
    // A limit after the step takes the first answers of the child that
    // yields: the child runs only as far as it can stop without being seen
    // to (the step loop sets what the limit takes; nested runs see none).
    const std::optional<std::uint64_t> wanted = std::exchange(ctx.units_wanted_after, std::nullopt);
    Status s = run_children(ctx, children_, t, true, wanted, out);
    ctx.units_wanted_after = wanted;
    return s;
  }
  if (!starts_) return run_children(ctx, children_, t, false, std::nullopt, out);
  TraverserBatch seed;
  seed.push_back(std::move(t));
  for (const ChildTraversal& child : children_) {
    KW_ASSIGN_OR_RETURN(TraverserBatch got, child_results(ctx, child, seed));
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return {};
}

Result<std::optional<std::uint64_t>> ChildListStep::expand_part(TraversalContext& ctx, const Traverser& t,
                                                                std::uint64_t resume, std::size_t most,
                                                                TraverserBatch& out) const {
  if (mode_ != Mode::kCoalesce || starts_) return FlatMapStep::expand_part(ctx, t, resume, most, out);
  const Traverser copy{value::clone_traverser_value(t.value), t.path, t.bulk, t.sack};
  TraverserBatch got;
  const std::optional<std::uint64_t> bound =
      resume == 0 ? std::optional<std::uint64_t>(std::max<std::size_t>(most, 1)) : std::nullopt;
  KW_TRY(run_children(ctx, children_, copy, true, bound, got));
  // The units made, or those past the ones the first part handed on.
  std::uint64_t units = 0;
  std::uint64_t skip = resume;
  for (Traverser& r : got) {
    if (skip > 0 && skip >= r.bulk) {
      skip -= r.bulk;
      continue;
    }
    units = r.bulk > kMaxBulk - units ? kMaxBulk : units + r.bulk;
    r.bulk -= skip;
    skip = 0;
    out.push_back(std::move(r));
  }
  if (resume != 0 || units < *bound) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(units);
}

Result<TraverserBatch> ChildListStep::child_results(TraversalContext& ctx, const ChildTraversal& child,
                                                    const TraverserBatch& input) const {
  if (starts_ && starts_with_inject(child)) return child_batch_results(ctx, child, {}, child.child_index);
  if (input.size() == 1 && !expands_batch()) return child_all_results(ctx, child, input.front());
  return child_batch_results(ctx, child, input, child.child_index);
}

bool ChildListStep::expands_batch() const {
  if (mode_ != Mode::kUnion) return false;
  for (const ChildTraversal& c : children_) {
    if (needs_whole_batch(c.steps)) return true;
  }
  return false;
}

Status ChildListStep::expand_batch(TraversalContext& ctx, TraverserBatch input,
                                   TraverserBatch& out) const {
  if (!expands_batch()) return FlatMapStep::expand_batch(ctx, std::move(input), out);
  if (input.empty()) return {};
  for (const ChildTraversal& child : children_) {
    KW_ASSIGN_OR_RETURN(TraverserBatch got, child_results(ctx, child, input));
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return {};
}

std::vector<const ChildTraversal*> ChildListStep::child_traversals() const {
  return child_pointers(children_);
}

std::vector<ChildTraversal*> ChildListStep::mutable_child_traversals() {
  return child_pointers(children_);
}

PathRequirement ChildListStep::analyze_child_paths(PathAnalysisState& state) {
  const PathRequirement after = state.downstream;
  const std::vector<ChildTraversal*> children = mutable_child_traversals();
  return union_child_requirements(state, children, after);
}

}  // namespace knotwarden::traversal::step
