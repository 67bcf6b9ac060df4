// Answers pulled as they are asked for. Where a plain v() or e() begins the
// run, or a batch of vertices or edges arrives at a step (after a barrier,
// in a child traversal), and a limit() or range() further on wants a
// bounded number of traversers (next(), a display's row bound and a first
// n of to_list come as such a limit, and so does a caller that looks at the
// first answers of a child run only, coalesce() before a limit), the steps between run over bounded
// batches: the start hands out a batch of elements, each step takes a
// group of what the step before it made (a move expands a long adjacency
// list a part at a time), and the deepest step with work left goes first, so that what
// reaches the limit comes in the order the whole-batch run gives it (each
// of these steps maps the concatenation of two batches to the
// concatenation of their outputs). The run stops pulling once the limit
// has its traversers; the limit and everything after it then run as usual.
//
// Only steps for which a shorter run is the same run qualify: they handle
// each traverser alone (dedup() keeps its seen keys across the groups), write
// nothing, keep no side effect, have no child traversal (but for filters
// whose children qualify in turn), and cannot fail for
// the elements they receive (a type or key error on a later traverser would
// be missed by a run that stops early). Map steps that make one value of
// each element (value_map, element_map, project, select, path, map, local,
// id, label, key and value of properties) qualify on the same terms, their
// by() children judged as a filter's are. The kind of what flows (vertices,
// edges, other values) is followed through the stretch, so that a step is
// taken only for input it cannot refuse: out() after out_e() would fail on
// the edges, and so does not qualify. Limits are not part of the
// equivalence: a pulled run charges the ticks, traversers and memory of
// the work it did, which is the point.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/map_steps/path_map_steps.hpp"
#include "knotwarden/traversal/step/map_steps/select_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal::internal {
namespace {

using step::PipelineEntry;
using step::StepFamily;
using step::StepId;

// What the traversers between two steps hold. Edges an edge step of the
// stretch reached from vertices keep the vertex they came from as the
// newest vertex of their path, which other_v() reads; edges from
// elsewhere (e(), a batch handed in) may have none.
// Properties are what properties() hands on: key() and value() read them.
// Maps are what value_map(), element_map(), project() and a select() of
// several keys make: select(Column.keys / values) reads them.
enum class Held : std::uint8_t { kVertices, kEdges, kEdgesFromVertices, kProperties, kMaps, kValues };

bool is_element(Held held) {
  return held == Held::kVertices || held == Held::kEdges || held == Held::kEdgesFromVertices;
}

// What the stretch knows of its traversers' paths, where it begins at a
// plain start of the run (its paths hold only what the stretch put there):
// the labels its as() steps gave, each with what it marked, and whether
// every position holds a vertex or an edge. Inside a child the paths
// continue the parent's, so nothing is known there.
struct PathsSeen {
  struct Label {
    value::ShortString name;
    Held held;  // what it marked (an edge reached from a vertex as any edge)
    bool once = true;
  };
  std::vector<Label> labels;
  // Off once a step hands on paths its child made (local(), coalesce()).
  bool labels_known = true;
  bool only_elements = true;
  bool edges = false;  // an edge stands at some position
  const SideEffectTable* effects = nullptr;

  // What select(key) finds for a traverser at `current`: the element its
  // one label marked, where neither the traverser nor a side effect holds
  // the key first.
  std::optional<Held> label_held(std::string_view key, Held current) const {
    if (!labels_known || !is_element(current) || (effects != nullptr && effects->find(key) != nullptr)) {
      return std::nullopt;
    }
    for (const Label& l : labels) {
      if (l.name.view() == key && l.once) return l.held;
    }
    return std::nullopt;
  }
  // What select() of a key a traversal makes finds, taking one match of a
  // label (Pop.first or Pop.last): the element kind every label marked.
  std::optional<Held> any_label_held(Pop pop) const {
    if (!labels_known || labels.empty() || (pop != Pop::kFirst && pop != Pop::kLast)) return std::nullopt;
    for (const Label& l : labels) {
      if (l.held != labels.front().held) return std::nullopt;
    }
    return is_element(labels.front().held) ? std::optional<Held>(labels.front().held) : std::nullopt;
  }
  void see(const PipelineEntry& e, Held before, Held after) {
    if (const auto* as = e.as<step::AsStep>()) {
      const step::LabelList given = as->path_labels();
      for (std::size_t i = 0; given && i < given->size(); ++i) {
        const value::ShortString& name = (*given)[i];
        auto at = std::ranges::find_if(labels, [&](const Label& l) { return l.name.view() == name.view(); });
        // An edge selected away from where it was reached has no vertex
        // it came from at the end of the path.
        const Held marked = before == Held::kEdgesFromVertices ? Held::kEdges : before;
        if (at == labels.end()) {
          labels.push_back({name, marked});
        } else {
          at->once = false;
          at->held = at->held == marked ? marked : Held::kValues;
        }
      }
    }
    if (e.id() == StepId::kLocal || e.id() == StepId::kCoalesce) labels_known = false;
    only_elements = only_elements && is_element(after);
    edges = edges || (after != Held::kVertices && is_element(after));
  }
};

// The first batch a step (or the start) takes, and the largest: a group
// grows fourfold each time the step runs again, so a selective filter
// takes few calls, and a limit met at once costs one small group.
constexpr std::size_t kFirstGroup = 64;
constexpr std::size_t kLargestGroup = 4096;

std::optional<std::uint64_t> needed_by(const PipelineEntry& e);
std::optional<Held> held_after(const PipelineEntry& e, Held held, std::uint64_t depth = 0,
                               const PathsSeen* paths = nullptr);

// Whether a modulator holds an error the step loop raises before its step runs.
bool modulator_error(const PipelineEntry& e) {
  const auto* m = e.as<step::ModulatorStep>();
  return m != nullptr && m->take_error().has_value();
}

// What a child traversal turns `held` into, where it runs without a write,
// a side effect or a failure: each of its steps qualifies in turn (a limit
// or a range among them too), its own children as deep as a run lets them
// nest; none otherwise.
std::optional<Held> child_held(const step::ChildTraversal& child, Held held, std::uint64_t depth) {
  for (const PipelineEntry& e : child.steps) {
    if (e.is_modulator()) {
      if (modulator_error(e)) return std::nullopt;
      continue;
    }
    if (needed_by(e)) continue;
    const std::optional<Held> after = held_after(e, held, depth + 1);
    if (!after) return std::nullopt;
    held = *after;
  }
  return held;
}

// Whether a map step (its children aside) cannot fail on the `held` it
// takes: only vertices and edges qualify.
bool maps_elements(const PipelineEntry& e, Held held) {
  const auto* m = e.as<step::MapStep>();
  return m != nullptr && is_element(held) && !m->may_fail_on_elements();
}

// What a map step that takes an element makes of it.
Held made_by(StepId id) {
  return id == StepId::kValueMap || id == StepId::kElementMap || id == StepId::kProject ? Held::kMaps : Held::kValues;
}

// Whether each by() of `bys`, slot i taking by() number i mod n, cannot
// fail on the element kind slot i holds: what it reads a live element
// always answers, or a traversal that qualifies on it.
bool bys_read(const step::ProjectionBys& bys, std::string_view step, std::span<const Held> slots,
              std::uint64_t depth) {
  if (!bys.reads_elements(step)) return false;
  for (std::size_t i = 0; !bys.empty() && i < slots.size(); ++i) {
    const step::ByProjection& by = *bys.cycled(i);
    if (!is_element(slots[i])) return false;
    if (by.kind() == step::ByProjection::Kind::kTraversal &&
        (by.child() == nullptr || !child_held(*by.child(), slots[i], depth))) {
      return false;
    }
  }
  return true;
}

// What the select() and path() forms the general rule leaves out turn
// `held` into, from what the stretch knows of the paths: select(label)
// and its by()s on the element the label marked, select(Column...) on a
// map, select(traversal) whose key traversal qualifies, path().by() where
// every position holds an element.
std::optional<Held> paths_held(const PipelineEntry& e, Held held, std::uint64_t depth, const PathsSeen& paths) {
  const step::MapStep* m = e.as<step::MapStep>();
  if (dynamic_cast<const step::SelectColumnStep*>(m) != nullptr) {
    if (held == Held::kMaps) return Held::kValues;
    return std::nullopt;
  }
  if (const auto* select = dynamic_cast<const step::SelectStep*>(m)) {
    const std::optional<std::vector<value::ShortString>> keys = select->selected_labels();
    if (!keys || keys->empty() || select->pop() == Pop::kAll) return std::nullopt;
    std::vector<Held> slots;
    for (const value::ShortString& key : *keys) {
      const std::optional<Held> found = paths.label_held(key.view(), held);
      if (!found) return std::nullopt;
      slots.push_back(*found);
    }
    // One key takes the last by(), several take them in turn.
    if (slots.size() == 1) slots.resize(std::max<std::size_t>(select->bys().size(), 1), slots.front());
    if (!bys_read(select->bys(), "select", slots, depth)) return std::nullopt;
    if (keys->size() >= 2) return Held::kMaps;
    const step::ByProjection* by = select->bys().last();
    return by == nullptr || by->kind() == step::ByProjection::Kind::kIdentity ? slots.front() : Held::kValues;
  }
  if (const auto* select = dynamic_cast<const step::SelectTraversalStep*>(m)) {
    // Its key is looked up in the traverser's own map, the side effects,
    // then the labels: a text key finds a value or nothing, another key
    // nothing in an element.
    if (!is_element(held) || !select->bys().empty() || (paths.effects != nullptr && !paths.effects->empty())) {
      return std::nullopt;
    }
    const std::optional<Held> key = child_held(select->key_traversal(), held, depth);
    if (!key || *key == Held::kProperties) return std::nullopt;
    // A text key finds a label or nothing; other keys nothing.
    return paths.any_label_held(select->pop()).value_or(Held::kValues);
  }
  if (const auto* path = dynamic_cast<const step::PathStep*>(m)) {
    if (!paths.only_elements || !is_element(held) || path->validate()) return std::nullopt;
    // A traversal by() judged on each element kind a position may hold.
    const Held kinds[] = {Held::kVertices, Held::kEdges};
    const std::span<const Held> seen(kinds, paths.edges || held != Held::kVertices ? 2 : 1);
    for (const Held kind : seen) {
      const std::vector<Held> slots(std::max<std::size_t>(path->bys().size(), 1), kind);
      if (!bys_read(path->bys(), "path", slots, depth)) return std::nullopt;
    }
    return Held::kValues;
  }
  return std::nullopt;
}

// What `e` turns a stream of `held` into, or none where the step does not
// qualify for that stream. A filter that tests its child traversals
// (where, and, or, not, filter) qualifies with children that qualify, and
// so does coalesce() whose children all hand on the same kind, local() and
// map() (which hand on what their child makes) and a map step that cannot
// fail itself and projects through its children (project, value_map,
// select by a traversal). Inside a child, which runs for one traverser,
// count() qualifies too.
std::optional<Held> held_after(const PipelineEntry& e, Held held, std::uint64_t depth, const PathsSeen* paths) {
  const StepId id = e.id();
  if (paths != nullptr && (id == StepId::kSelect || id == StepId::kPath)) {
    if (const std::optional<Held> after = paths_held(e, held, depth, *paths)) return after;
  }
  if (const std::vector<const step::ChildTraversal*> children = e.step().child_traversals(); !children.empty()) {
    const bool tests_children = e.family() == StepFamily::kFilter &&
                                (id == StepId::kWhereT || id == StepId::kAnd || id == StepId::kOr ||
                                 id == StepId::kNot || id == StepId::kFilter);
    const bool first_yielding = e.family() == StepFamily::kFlatMap && id == StepId::kCoalesce;
    const bool passes_child = (e.family() == StepFamily::kFlatMap && id == StepId::kLocal) ||
                              (id == StepId::kMap && maps_elements(e, held));
    const bool projects = !passes_child && maps_elements(e, held);
    if ((!tests_children && !first_yielding && !passes_child && !projects) || depth >= kMaxChildNesting) {
      return std::nullopt;
    }
    // value_map()'s by() children take the values of a property, the
    // others what reaches the step.
    const Held child_input = projects && id == StepId::kValueMap ? Held::kValues : held;
    std::optional<Held> out;
    for (const step::ChildTraversal* c : children) {
      const std::optional<Held> after = c == nullptr ? std::nullopt : child_held(*c, child_input, depth);
      if (!after || (!projects && out && *out != *after)) return std::nullopt;
      out = after;
    }
    if (tests_children) return held;
    return projects ? made_by(id) : *out;
  }
  const bool elements = is_element(held);
  if (depth > 0 && e.family() == StepFamily::kCount) return Held::kValues;
  switch (e.family()) {
    case StepFamily::kAs:
      return held;
    case StepFamily::kFilter: {
      const auto* f = e.as<step::FilterStep>();
      if (f == nullptr || !elements || f->may_fail_on_elements()) return std::nullopt;
      return held;
    }
    case StepFamily::kFlatBarrier: {
      const auto* b = e.as<step::FlatBarrierStep>();
      if (e.id() == StepId::kBarrier && dynamic_cast<const step::LazyBarrierStep*>(b) != nullptr) return held;
      if (e.id() == StepId::kDedup) {
        const auto* d = dynamic_cast<const step::DedupStep*>(b);
        if (d != nullptr && d->keys_by_value()) return held;
      }
      return std::nullopt;
    }
    case StepFamily::kFlatMap:
      switch (e.id()) {
        case StepId::kOut:
        case StepId::kIn:
        case StepId::kBoth:
          if (held == Held::kVertices) return Held::kVertices;
          return std::nullopt;
        case StepId::kOutE:
        case StepId::kInE:
        case StepId::kBothE:
          if (held == Held::kVertices) return Held::kEdgesFromVertices;
          return std::nullopt;
        case StepId::kOutV:
        case StepId::kInV:
        case StepId::kBothV:
          if (held == Held::kEdges || held == Held::kEdgesFromVertices) return Held::kVertices;
          return std::nullopt;
        case StepId::kOtherV:
          if (held == Held::kEdgesFromVertices) return Held::kVertices;
          return std::nullopt;
        case StepId::kValues:
          if (elements) return Held::kValues;
          return std::nullopt;
        // What a value holds, or the value.
        case StepId::kUnfold:
          if (held == Held::kValues || held == Held::kMaps) return Held::kValues;
          return std::nullopt;
        case StepId::kProperties:
          if (elements) return Held::kProperties;
          return std::nullopt;
        default:
          return std::nullopt;
      }
    case StepFamily::kMap:
      switch (e.id()) {
        case StepId::kIdentity:
          return held;
        case StepId::kId:
        case StepId::kLabel:
          if (elements) return Held::kValues;
          return std::nullopt;
        case StepId::kKey:
        case StepId::kValue:
          if (held == Held::kProperties) return Held::kValues;
          return std::nullopt;
        default:
          if (maps_elements(e, held)) return made_by(e.id());
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// The traversers (bulk units once the run has merged) a consuming step
// needs, or none when `e` does not bound what it takes.
std::optional<std::uint64_t> needed_by(const PipelineEntry& e) {
  if (e.family() != StepFamily::kFlatBarrier) return std::nullopt;
  const auto* b = e.as<step::FlatBarrierStep>();
  if (e.id() == StepId::kLimit) {
    if (const auto* limit = dynamic_cast<const step::LimitStep*>(b)) return limit->count();
  }
  if (e.id() == StepId::kRange) {
    // A range it will refuse fails when it runs, on whatever arrives.
    if (const auto* range = dynamic_cast<const step::RangeStep*>(b); range != nullptr && range->high() >= 0) {
      return static_cast<std::uint64_t>(range->high());
    }
  }
  return std::nullopt;
}

// What every traverser of the batch holds, where they all hold vertices or
// all edges.
std::optional<Held> held_by(const TraverserBatch& batch) {
  if (batch.empty()) return std::nullopt;
  const value::TraverserKind kind = batch.front().value.kind();
  if (kind != value::TraverserKind::kVertex && kind != value::TraverserKind::kEdge) return std::nullopt;
  for (const Traverser& t : batch) {
    if (t.value.kind() != kind) return std::nullopt;
  }
  return kind == value::TraverserKind::kVertex ? Held::kVertices : Held::kEdges;
}

// One step of the stretch and the traversers waiting for it.
struct Stage {
  std::size_t index = 0;
  std::uint64_t position = 0;
  const step::DedupStep* dedup = nullptr;
  TraverserBatch waiting;
  std::size_t at = 0;  // the next waiting traverser
  std::uint64_t resume = 0;  // where the expansion of that traverser goes on
  std::size_t group = kFirstGroup;
  std::size_t largest = kLargestGroup;
  bool prev_none = false;  // the step before ran under None
  DistinctKeySet seen;  // a dedup()'s keys over every group
  // Where a dedup() of the stretch comes later: the elements that reached
  // this step before, as slot and stamp (see take_arrivals).
  bool drops_repeats = false;
  std::unordered_set<std::uint64_t> arrived[2];  // vertices, edges

  bool has_work() const { return at < waiting.size(); }
  void grow() { group = std::min(group * 4, largest); }
};

// Hands `batch` to the stage as the traversers it works on next. Before a
// dedup() that only steps handling each traverser alone, by the element it
// holds, separate from it, a traverser equal to one that reached the stage
// before (the same element, no path, no sack) yields what that one yielded,
// after it: every key it leads to is seen by then, and the dedup() drops
// whatever it becomes. Such repeats are dropped here, so the stage holds and
// expands each element once, as a frontier does.
void take_arrivals(Stage& s, TraverserBatch batch) {
  if (s.drops_repeats) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < batch.size(); ++r) {
      Traverser& t = batch[r];
      if (t.path == kNoPath && t.sack == kNoSack) {
        const value::VertexRef* v = t.value.as_vertex();
        const value::EdgeRef* e = v == nullptr ? t.value.as_edge() : nullptr;
        if (v != nullptr || e != nullptr) {
          const std::uint64_t slot = v != nullptr ? v->slot : e->slot;
          const std::uint64_t stamp = v != nullptr ? v->stamp : e->stamp;
          if (!s.arrived[e != nullptr].insert(slot << 32 | stamp).second) continue;
        }
      }
      if (kept != r) batch[kept] = std::move(t);
      ++kept;
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  }
  s.waiting = std::move(batch);
  s.at = 0;
}

// Moves the stage's next group out of its queue.
TraverserBatch take_group(Stage& s) {
  const std::size_t n = std::min(s.group, s.waiting.size() - s.at);
  TraverserBatch group;
  group.reserve(n);
  for (std::size_t k = 0; k < n; ++k) group.push_back(std::move(s.waiting[s.at + k]));
  s.at += n;
  if (s.at == s.waiting.size()) {
    s.waiting.clear();
    s.at = 0;
  }
  s.grow();
  return group;
}

// A flat map's next group of outputs: about as many as the stage's group.
Result<TraverserBatch> expand_group(StepLoop& loop, Stage& s) {
  KW_ASSIGN_OR_RETURN(TraverserBatch out, expand_some(loop, s.waiting, s.at, s.resume, s.group));
  if (s.at == s.waiting.size()) {
    s.waiting.clear();
    s.at = 0;
  }
  s.grow();
  return out;
}

// dedup() on one group, against the keys of the groups before it: the first
// traverser of each key over all of them, with bulk 1, as one call on the
// whole stream keeps it.
Result<TraverserBatch> dedup_group(StepLoop& loop, const step::DedupStep& dedup, DistinctKeySet& seen,
                                   TraverserBatch group) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < group.size(); ++r) {
    Result<std::optional<DistinctKey>> key = dedup.key_of(loop.ctx, group[r]);
    if (!key) return fail(loop.wrap(std::move(key.error())));
    if (!*key || !seen.insert(std::move(**key))) continue;
    if (kept != r) group[kept] = std::move(group[r]);
    group[kept].bulk = 1;
    ++kept;
  }
  group.erase(group.begin() + static_cast<std::ptrdiff_t>(kept), group.end());
  loop.clear_paths(group);
  return group;
}

// Points the loop at the entry a stage runs, as the step loop does.
void enter(StepLoop& loop, std::span<const PathRequirement> reqs, std::size_t index, std::uint64_t position,
           bool prev_none) {
  loop.entry = &loop.pipeline[index];
  loop.index = index;
  loop.position = position;
  loop.req = requirement_at(reqs, index);
  loop.prev_none = prev_none;
  loop.count_next = false;
  loop.fused = false;
  loop.previous_fused = false;
  loop.ctx.path_requirement = loop.req;
}

// The stage's next group through its step, where the step loop would run
// it, checked against the limits as the step loop checks a step's output.
Result<TraverserBatch> run_stage(StepLoop& loop, std::span<const PathRequirement> reqs, Stage& stage) {
  enter(loop, reqs, stage.index, stage.position, stage.prev_none);
  if (loop.ctx.interrupt) {
    if (Status st = loop.ctx.interrupt->check(); !st) return fail(loop.wrap(std::move(st.error())));
  }
  Result<TraverserBatch> out = stage.dedup != nullptr ? dedup_group(loop, *stage.dedup, stage.seen, take_group(stage))
                               : loop.entry->family() == StepFamily::kFlatMap
                                   ? expand_group(loop, stage)
                                   : run_entry(loop, take_group(stage));
  if (!out) return fail(std::move(out.error()));
  KW_TRY(check_limits(loop, out->size(), &*out));
  return out;
}

}  // namespace

Result<TraverserBatch> expand_some(StepLoop& loop, const TraverserBatch& items, std::size_t& at,
                                   std::uint64_t& resume, std::size_t most) {
  const auto& step = *loop.entry->as<step::FlatMapStep>();
  TraverserBatch out;
  while (out.size() < most && at < items.size()) {
    if (resume == 0) KW_TRY(loop.tick());
    const std::size_t before = out.size();
    Result<std::optional<std::uint64_t>> next = step.expand_part(loop.ctx, items[at], resume, most - out.size(), out);
    if (!next) return fail(loop.wrap(std::move(next.error())));
    KW_TRY(loop.tick_n(out.size() - before));
    if (*next) {
      resume = **next;
    } else {
      resume = 0;
      ++at;
    }
  }
  const bool changes = step.extends_path();
  if (loop.req.mode != PathMode::kLabels && (changes || loop.req.mode == PathMode::kNone)) {
    for (Traverser& t : out) KW_TRY(loop.output_path(t, changes));
  }
  return out;
}

Result<std::optional<PulledOutcome>> run_pulled(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                TraverserBatch& batch) {
  const std::size_t start = loop.index;
  // The source: a plain start's elements, or the batch that arrives.
  const bool from_start = loop.entry->family() == StepFamily::kStart;
  std::optional<Held> source;
  if (from_start) {
    if (!start_pulls(loop, batch)) return std::optional<PulledOutcome>();
    source = loop.entry->as<step::StartStep>()->start_kind() == step::StartKind::kEdges ? Held::kEdges
                                                                                       : Held::kVertices;
  } else {
    // Judged by its first traverser until a stretch is found.
    if (batch.empty()) return std::optional<PulledOutcome>();
    const value::TraverserKind kind = batch.front().value.kind();
    if (kind == value::TraverserKind::kVertex) source = Held::kVertices;
    if (kind == value::TraverserKind::kEdge) source = Held::kEdges;
    if (!source) return std::optional<PulledOutcome>();
  }
  // The stretch, found before anything is made: a run of steps that does
  // not qualify ends the search, and the loop asks again only past it. The
  // by() modulators after a step are part of it; one that holds an error
  // (which the step loop raises before the step runs) ends the stretch.
  Held held = *source;
  std::optional<PathsSeen> paths;
  if (from_start) {
    paths.emplace();
    paths->effects = &loop.ctx.side_effect_table();
    paths->edges = held != Held::kVertices;
  }
  std::optional<std::uint64_t> need;
  const std::size_t first = from_start ? start + 1 : start;
  std::size_t k = first;
  std::vector<std::size_t> indices;
  std::vector<Held> held_before;
  while (k < loop.pipeline.size()) {
    const PipelineEntry& e = loop.pipeline[k];
    if ((need = needed_by(e))) break;
    const std::optional<Held> after =
        e.is_modulator() ? std::nullopt : held_after(e, held, 0, paths ? &*paths : nullptr);
    if (!after) break;
    std::size_t j = k + 1;
    while (j < loop.pipeline.size() && loop.pipeline[j].is_modulator() && !modulator_error(loop.pipeline[j])) ++j;
    if (j < loop.pipeline.size() && loop.pipeline[j].is_modulator()) break;
    indices.push_back(k);
    held_before.push_back(held);
    if (paths) paths->see(e, held, *after);
    held = *after;
    k = j;
  }
  // A stretch to the end of a run whose caller looks at its first answers.
  if (!need && k == loop.pipeline.size()) need = loop.wanted_at_end;
  if (!need || k == first) {
    loop.unpulled_before = std::max<std::size_t>(k, start + 1);
    return std::optional<PulledOutcome>();
  }
  if (!from_start && held_by(batch) != source) return std::optional<PulledOutcome>();
  // Filters right after the start that it answers itself, at least one
  // step left to the stretch.
  std::unique_ptr<StartFilters> start_tests;
  if (from_start && indices.size() > 1) {
    start_tests = start_filters(loop, reqs, first, indices[indices.size() - 2] + 1, loop.position + 1);
  }
  const std::size_t skipped = start_tests ? start_tests->end() - first : 0;
  indices.erase(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(skipped));
  held_before.erase(held_before.begin(), held_before.begin() + static_cast<std::ptrdiff_t>(skipped));
  // A group never holds more traversers than the run allows: a limit
  // below the largest group is met a group at a time.
  const std::size_t largest =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(loop.ctx.options.max_traversers, 1, kLargestGroup));
  std::vector<Stage> stages(indices.size());
  for (std::size_t n = 0; n < indices.size(); ++n) {
    Stage& s = stages[n];
    const std::size_t j = indices[n];
    s.index = j;
    // Positions count steps, not their modulators.
    s.position = loop.position + (from_start ? 1 : 0) + skipped + n;
    s.prev_none = n > 0 ? requirement_at(reqs, indices[n - 1]).mode == PathMode::kNone
                  : from_start ? requirement_at(reqs, first + skipped - 1).mode == PathMode::kNone
                               : loop.prev_none;
    s.largest = largest;
    s.group = std::min(kFirstGroup, largest);
    const PipelineEntry& e = loop.pipeline[j];
    if (e.id() == StepId::kDedup) s.dedup = dynamic_cast<const step::DedupStep*>(e.as<step::FlatBarrierStep>());
  }
  bool dedup_later = false;
  for (std::size_t n = indices.size(); n-- > 0;) {
    const Held in = held_before[n];
    stages[n].drops_repeats = dedup_later && (in == Held::kVertices || in == Held::kEdges);
    if (stages[n].dedup != nullptr) dedup_later = true;
  }
  const std::uint64_t start_position = loop.position;
  // A filter's problem with its own modulators fails even when nothing
  // reaches it.
  for (const Stage& s : stages) {
    if (const auto* f = loop.pipeline[s.index].as<step::FilterStep>()) {
      if (std::optional<Error> err = f->check_modulators()) {
        enter(loop, reqs, s.index, s.position, s.prev_none);
        return fail(loop.wrap(std::move(*err)));
      }
    }
  }
  PulledOutcome done;
  done.next = k;
  done.position = loop.position + (from_start ? 1 : 0) + skipped + indices.size();
  done.prev_none = requirement_at(reqs, indices.back()).mode == PathMode::kNone;
  StartCursor cursor;
  if (!from_start) take_arrivals(stages.front(), std::move(batch));
  std::size_t start_group = std::min(kFirstGroup, largest);
  std::uint64_t have = 0;
  while (have < *need) {
    // The deepest stage with work goes first; the start refills the first
    // once every stage is idle.
    std::size_t s = stages.size();
    while (s > 0 && !stages[s - 1].has_work()) --s;
    if (s == 0) {
      if (!from_start || cursor.done()) break;
      enter(loop, reqs, start, start_position, false);
      KW_ASSIGN_OR_RETURN(TraverserBatch made, pull_start(loop, cursor, start_group, start_tests.get()));
      start_group = std::min(start_group * 4, largest);
      KW_TRY(check_limits(loop, made.size(), &made));
      take_arrivals(stages.front(), std::move(made));
      continue;
    }
    Stage& stage = stages[s - 1];
    // The last step adds no more than the traversers the run may still
    // hold beside the answer so far.
    if (s == stages.size()) {
      const std::uint64_t max = loop.ctx.options.max_traversers;
      const std::uint64_t room = max > done.batch.size() ? max - done.batch.size() : 1;
      stage.group = static_cast<std::size_t>(std::min<std::uint64_t>(room, stage.group));
    }
    KW_ASSIGN_OR_RETURN(TraverserBatch out, run_stage(loop, reqs, stage));
    if (s < stages.size()) {
      take_arrivals(stages[s], std::move(out));
      continue;
    }
    // Grown as vectors grow: a room of exactly the size so far plus the
    // group, asked for every group, copied the whole batch each time.
    done.batch.insert(done.batch.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    KW_TRY(check_limits(loop, done.batch.size(), &done.batch));
    KW_ASSIGN_OR_RETURN(have, count_batch(loop.ctx, done.batch));
  }
  return std::optional<PulledOutcome>(std::move(done));
}

namespace {

// The steps between a loop at `i` and the limit that takes its answers: each
// takes a traverser alone and has no child traversal (a child could count
// a walker's bulk), the kind of what flows followed from `held`; none where
// the limit follows at once or a step does not qualify.
struct LoopStretch {
  std::vector<std::size_t> indices;
  std::uint64_t need = 0;
};

std::optional<LoopStretch> stretch_after_loop(std::span<const PipelineEntry> pipeline, std::size_t i, Held held,
                                              std::optional<std::uint64_t> at_end) {
  LoopStretch out;
  std::size_t k = i + 1;
  while (k < pipeline.size() && pipeline[k].is_modulator()) ++k;
  for (; k < pipeline.size();) {
    const PipelineEntry& e = pipeline[k];
    if (const std::optional<std::uint64_t> need = needed_by(e)) {
      out.need = *need;
      break;
    }
    if (e.is_modulator() || !e.step().child_traversals().empty()) return std::nullopt;
    const std::optional<Held> after = held_after(e, held);
    if (!after) return std::nullopt;
    std::size_t j = k + 1;
    while (j < pipeline.size() && pipeline[j].is_modulator() && !modulator_error(pipeline[j])) ++j;
    if (j < pipeline.size() && pipeline[j].is_modulator()) return std::nullopt;
    out.indices.push_back(k);
    held = *after;
    k = j;
  }
  if (k == pipeline.size()) {
    if (!at_end) return std::nullopt;
    out.need = *at_end;
  }
  if (out.indices.empty()) return std::nullopt;
  return out;
}

// The gauge of those steps: they run on copies of the loop's answers,
// outside the loop, through a step loop of their own (the run's loop stays
// where it stands), as the pulled stretch runs them.
class StretchGauge final : public AnswerGauge {
 public:
  StretchGauge(const StepLoop& at, std::span<const PathRequirement> reqs, LoopStretch stretch)
      : loop_(at.ctx, at.pipeline, at.scope, at.origin), reqs_(reqs), stretch_(std::move(stretch)) {
    const std::uint64_t first = at.position + 1;
    for (std::size_t n = 0; n < stretch_.indices.size(); ++n) {
      const std::size_t j = stretch_.indices[n];
      const PipelineEntry& e = at.pipeline[j];
      const auto* dedup = e.id() == StepId::kDedup ? dynamic_cast<const step::DedupStep*>(e.as<step::FlatBarrierStep>())
                                                  : nullptr;
      const bool prev_none = requirement_at(reqs, n == 0 ? at.index : stretch_.indices[n - 1]).mode == PathMode::kNone;
      steps_.push_back({j, first + n, prev_none, dedup});
      if (dedup != nullptr) ignores_bulks_ = true;
    }
    seen_.resize(steps_.size());
  }

  Result<std::uint64_t> add(std::span<const Traverser> more) override {
    KW_ASSIGN_OR_RETURN(TraverserBatch made, made_of(more, seen_));
    return units_in(made);
  }
  Result<std::uint64_t> units_if_next(std::span<const Traverser> more) override {
    std::vector<DistinctKeySet> scratch = seen_;
    KW_ASSIGN_OR_RETURN(TraverserBatch made, made_of(more, scratch));
    return units_in(made);
  }
  Result<std::optional<std::uint64_t>> first_if_next(std::span<const Traverser> more) override {
    std::vector<DistinctKeySet> scratch = seen_;
    KW_ASSIGN_OR_RETURN(TraverserBatch made, made_of(more, scratch));
    if (made.empty()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(made.front().bulk);
  }
  bool ignores_bulks() const override { return ignores_bulks_; }

 private:
  struct Step {
    std::size_t index;
    std::uint64_t position;
    bool prev_none;
    const step::DedupStep* dedup;
  };

  static std::uint64_t units_in(const TraverserBatch& made) {
    std::uint64_t units = 0;
    for (const Traverser& t : made) units = t.bulk > ~std::uint64_t{0} - units ? ~std::uint64_t{0} : units + t.bulk;
    return units;
  }

  Result<TraverserBatch> made_of(std::span<const Traverser> more, std::vector<DistinctKeySet>& seen) {
    TraversalContext& ctx = loop_.ctx;
    // The steps stand after the loop, not in its body; what they change of
    // the context goes back as the loop left it.
    const PathRequirement loop_req = ctx.path_requirement;
    const bool in_body = std::exchange(ctx.in_repeat_body, false);
    Result<TraverserBatch> out = run(more, seen);
    ctx.in_repeat_body = in_body;
    ctx.path_requirement = loop_req;
    return out;
  }

  Result<TraverserBatch> run(std::span<const Traverser> more, std::vector<DistinctKeySet>& seen) {
    TraverserBatch batch;
    batch.reserve(more.size());
    for (const Traverser& t : more) batch.push_back(copy_with_bulk(t, t.bulk));
    const std::size_t largest =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(loop_.ctx.options.max_traversers, 1, kLargestGroup));
    for (std::size_t n = 0; n < steps_.size() && !batch.empty(); ++n) {
      const Step& st = steps_[n];
      enter(loop_, reqs_, st.index, st.position, st.prev_none);
      Result<TraverserBatch> out = TraverserBatch{};
      if (st.dedup != nullptr) {
        out = dedup_group(loop_, *st.dedup, seen[n], std::move(batch));
      } else if (loop_.entry->family() == StepFamily::kFlatMap) {
        Stage s;
        s.index = st.index;
        s.position = st.position;
        s.largest = largest;
        s.group = std::min(kFirstGroup, largest);
        take_arrivals(s, std::move(batch));
        TraverserBatch made;
        while (s.has_work()) {
          KW_ASSIGN_OR_RETURN(TraverserBatch part, expand_group(loop_, s));
          made.insert(made.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
          KW_TRY(check_limits(loop_, made.size(), &made));
        }
        out = std::move(made);
      } else {
        out = run_entry(loop_, std::move(batch));
      }
      if (!out) return fail(std::move(out.error()));
      KW_TRY(check_limits(loop_, out->size(), &*out));
      batch = std::move(*out);
    }
    return batch;
  }

  StepLoop loop_;
  std::span<const PathRequirement> reqs_;
  LoopStretch stretch_;
  std::vector<Step> steps_;
  std::vector<DistinctKeySet> seen_;
  bool ignores_bulks_ = false;
};

// A child's steps over a batch, pulled as run_pulled pulls a stretch (the
// deepest step with work first, a move expanding a long list a part at a
// time), its outputs handed out as they reach the end of the child.
class PulledChild final : public ChildPull {
 public:
  PulledChild(TraversalContext& ctx, const step::ChildTraversal& child, std::optional<std::uint64_t> child_index)
      : scope_{child_index, 0, {}}, loop_(ctx, child.steps, scope_, child.origin.get()), reqs_(child.path_requirements) {}
  PulledChild(const PulledChild&) = delete;
  PulledChild& operator=(const PulledChild&) = delete;

  // The stages, where every step qualifies for what flows into it; false
  // otherwise, the batch untouched.
  bool open(TraverserBatch& batch) {
    std::optional<Held> held = held_by(batch);
    if (!held || loop_.pipeline.empty()) return false;
    const std::size_t largest =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(loop_.ctx.options.max_traversers, 1, kLargestGroup));
    for (std::size_t j = 0; j < loop_.pipeline.size(); ++j) {
      const PipelineEntry& e = loop_.pipeline[j];
      if (e.is_modulator() || needed_by(e)) return false;
      held = held_after(e, *held);
      if (!held) return false;
      if (const auto* f = e.as<step::FilterStep>(); f != nullptr && f->check_modulators()) return false;
      Stage& s = stages_.emplace_back();
      s.index = j;
      s.position = j;
      s.prev_none = j > 0 && requirement_at(reqs_, j - 1).mode == PathMode::kNone;
      s.largest = largest;
      s.group = std::min(kFirstGroup, largest);
      if (e.id() == StepId::kDedup) s.dedup = dynamic_cast<const step::DedupStep*>(e.as<step::FlatBarrierStep>());
    }
    take_arrivals(stages_.front(), std::move(batch));
    batch.clear();
    return true;
  }

  Result<TraverserBatch> take(std::size_t want) override {
    // The steps run where the caller stands; its path rule goes back.
    const PathRequirement held = loop_.ctx.path_requirement;
    Result<TraverserBatch> out = pull(want);
    loop_.ctx.path_requirement = held;
    return out;
  }

  bool done() const override {
    return std::none_of(stages_.begin(), stages_.end(), [](const Stage& s) { return s.has_work(); });
  }

 private:
  Result<TraverserBatch> pull(std::size_t want) {
    TraverserBatch made;
    while (made.size() < want) {
      std::size_t s = stages_.size();
      while (s > 0 && !stages_[s - 1].has_work()) --s;
      if (s == 0) break;
      KW_ASSIGN_OR_RETURN(TraverserBatch out, run_stage(loop_, reqs_, stages_[s - 1]));
      if (s < stages_.size()) {
        take_arrivals(stages_[s], std::move(out));
        continue;
      }
      if (made.empty()) {
        made = std::move(out);
      } else {
        made.insert(made.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
      }
    }
    return made;
  }

  const StepScope scope_;  // before the loop, which holds it by reference
  StepLoop loop_;
  std::span<const PathRequirement> reqs_;
  std::vector<Stage> stages_;
};

}  // namespace

std::optional<LoopConsumer> consumer_after_loop(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                                std::size_t i, bool edges, bool gauged) {
  LoopConsumer out;
  if (const std::optional<std::uint64_t> units = units_wanted_after(loop.pipeline, i, loop.wanted_at_end)) {
    out.units = *units;
    return out;
  }
  std::optional<LoopStretch> stretch =
      stretch_after_loop(loop.pipeline, i, edges ? Held::kEdges : Held::kVertices, loop.wanted_at_end);
  if (!stretch) return std::nullopt;
  out.units = stretch->need;
  if (gauged) out.gauge = std::make_unique<StretchGauge>(loop, reqs, std::move(*stretch));
  return out;
}

std::optional<std::uint64_t> units_wanted_after(std::span<const PipelineEntry> pipeline, std::size_t i,
                                                std::optional<std::uint64_t> at_end) {
  std::size_t j = i + 1;
  while (j < pipeline.size() && pipeline[j].is_modulator()) ++j;
  if (j == pipeline.size()) return at_end;
  return needed_by(pipeline[j]);
}

}  // namespace knotwarden::traversal::internal

namespace knotwarden::traversal {

std::unique_ptr<ChildPull> stream_child(TraversalContext& ctx, const step::ChildTraversal& child,
                                          TraverserBatch& batch, std::optional<std::uint64_t> child_index) {
  auto stream = std::make_unique<internal::PulledChild>(ctx, child, child_index);
  if (!stream->open(batch)) return nullptr;
  return stream;
}

}  // namespace knotwarden::traversal
