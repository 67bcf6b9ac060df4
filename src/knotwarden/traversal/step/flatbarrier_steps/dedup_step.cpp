/*
 * Drops repeated traversers from a batch in place, keeping the first of each key with bulk 1.
 * Modulators are collected first, and one that cannot be used is remembered and fails the later
 * run. process() then asks key_of() for each traverser's key and looks it up in a set that belongs
 * to the call or, in a repeat() body, to the loop's frame. When the values themselves are the keys
 * and the batch is large beside the graph, vertices are looked up in an array by slot instead,
 * with the general set as fallback.
 */
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/loop_frame.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

// Prints every by(), refused ones included, as in dedup("a", "b").by(T.label).
void DedupStep::display(std::string& out) const {
  out += "dedup(";
  std::vector<std::string_view> views;
  views.reserve(labels_.size());
  for (const value::ShortString& l : labels_) views.push_back(l.view());
  out += value::render_str_list(views, views.size());
  out += ')';
  for (const ByProjection& b : bys_) {
    out += ".by(";
    b.display(out);
    out += ')';
  }
}

ModulatorAnswer DedupStep::accept_by(ByProjection projection, std::string_view) {
  // Counts from 1 and includes refused modulators, so .by("name").by("age") is reported as by()
  // #2. Only the first refusal is kept.
  ++by_count_;
  if (!refusal_) {
    std::string_view reason = shared_by_refusal(projection);
    const ByProjection::Kind k = projection.kind();
    if (reason.empty() && (k == ByProjection::Kind::kOrder || k == ByProjection::Kind::kCount)) {
      reason = "an order or Count is not a projection dedup() can key by";
    } else if (reason.empty() && !bys_.empty()) {
      reason = "dedup() takes a single by()";
    }
    if (!reason.empty()) refusal_ = ByRefusal{by_count_, reason};
  }
  // Stored even when refused, so display() and the child lists still show it; process() fails
  // before it could be used.
  bys_.push_back(std::move(projection));
  return kTaken;
}

std::vector<const ChildTraversal*> DedupStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  for (const ByProjection& b : bys_) {
    if (b.child() != nullptr) out.push_back(b.child());
  }
  return out;
}

std::vector<ChildTraversal*> DedupStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  for (ByProjection& b : bys_) {
    if (b.mutable_child() != nullptr) out.push_back(b.mutable_child());
  }
  return out;
}

PathRequirement DedupStep::path_requirement() const {
  // key_of() finds labelled values through the path, so a run that did not record these labels
  // would drop every traverser.
  return PathRequirement::of_labels(labels_);
}

// An empty result means the traverser has no key and is to be dropped; an error ends the whole
// step.
Result<std::optional<DistinctKey>> DedupStep::key_of(TraversalContext& ctx,
                                                     const Traverser& t) const {
  using Key = std::optional<DistinctKey>;
  if (labels_.empty()) {
    if (bys_.empty()) {
      KW_ASSIGN_OR_RETURN(DistinctKey k, distinct_key_of(run_graph(ctx), t.value));
      return Key(std::move(k));
    }
    KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValue> projected,
                        project_by(ctx, bys_.front(), t));
    if (!projected) return Key();
    KW_ASSIGN_OR_RETURN(DistinctKey k, distinct_key_of(run_graph(ctx), *projected));
    return Key(std::move(k));
  }
  std::vector<DistinctKey> parts;
  parts.reserve(labels_.size());
  for (const value::ShortString& label : labels_) {
    const value::TraverserValue* found =
        t.path == kNoPath ? nullptr : value::find_path_label(ctx.path_arena, t.path, label.view());
    // One missing label is enough to leave the traverser without a key, whatever the other labels
    // hold.
    if (found == nullptr) return Key();
    if (bys_.empty()) {
      KW_ASSIGN_OR_RETURN(DistinctKey k, distinct_key_of(run_graph(ctx), *found));
      parts.push_back(std::move(k));
      continue;
    }
    // The projection must see the labelled value, not the traverser's current one, so the value is
    // wrapped in a traverser of its own, without path and with the initial sack.
    const Traverser alone{value::clone_traverser_value(*found), kNoPath, 1, ctx.initial_sack};
    KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValue> projected,
                        project_by(ctx, bys_.front(), alone));
    if (!projected) return Key();
    KW_ASSIGN_OR_RETURN(DistinctKey k, distinct_key_of(run_graph(ctx), *projected));
    parts.push_back(std::move(k));
  }
  // Parts stand in label order, so for dedup("a", "b") the pair 1, 2 is a different key from 2, 1.
  return Key(DistinctKey::list(std::move(parts)));
}

namespace {

// The vertices a dedup() has met, a stamp per vertex slot: a vertex is one
// array read, not a hashed key. A slot met with another stamp (a vertex
// removed and its slot reused within the run) is left to the general set.
class SeenVertices {
 public:
  explicit SeenVertices(std::uint32_t slots) : stamps_(slots, 0) {}
  // True when the vertex is new (and is now seen); none when the general
  // set must answer.
  std::optional<bool> insert(value::VertexRef v) {
    // The array is sized once; a vertex in a later slot is left to the general set.
    if (v.slot >= stamps_.size()) return std::nullopt;
    std::uint64_t& at = stamps_[v.slot];
    // One above the stamp, so that 0 can mean a slot not met yet even for stamp 0.
    const std::uint64_t mark = std::uint64_t{v.stamp} + 1;
    if (at == 0) {
      at = mark;
      return true;
    }
    if (at == mark) return false;
    // The slot keeps its first mark. Each vertex is thus answered by the same set every time, and
    // neither set misses a repeat.
    return std::nullopt;
  }

 private:
  std::vector<std::uint64_t> stamps_;
};

}  // namespace

Result<TraverserBatch> DedupStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (refusal_) return fail(by_refusal_error("dedup", *refusal_));
  DistinctKeySet local;
  const bool in_loop = ctx.in_repeat_body && !ctx.loop_stack.empty();
  // Keys are the values themselves: a batch of vertices large beside the
  // graph is deduplicated by slot.
  std::optional<SeenVertices> vertices;
  // Not in a loop body, because this array lasts for one call and would forget the keys of earlier
  // levels. With 1600 slots the batch needs at least 100 traversers to be worth the array.
  if (!in_loop && bys_.empty() && labels_.empty() && ctx.graph != nullptr &&
      input.size() >= ctx.graph->vertex_slot_count() / 16) {
    vertices.emplace(ctx.graph->vertex_slot_count());
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (vertices) {
      if (const value::VertexRef* v = input[i].value.as_vertex()) {
        if (const std::optional<bool> fresh = vertices->insert(*v)) {
          // A repeat is skipped without moving `kept`, so a later survivor takes its place.
          if (!*fresh) continue;
          if (kept != i) input[kept] = std::move(input[i]);
          input[kept].bulk = 1;
          ++kept;
          continue;
        }
      }
    }
    KW_ASSIGN_OR_RETURN(std::optional<DistinctKey> key, key_of(ctx, input[i]));
    if (!key) continue;
    // Looked up anew per traverser: a projection's child run may push a
    // nested loop's frame and move the stack.
    DistinctKeySet& seen = in_loop ? ctx.loop_stack.back().dedup_seen(this) : local;
    // insert() gives false for a key already there, so the first traverser in batch order wins.
    if (!seen.insert(std::move(*key))) continue;
    if (kept != i) input[kept] = std::move(input[i]);
    input[kept].bulk = 1;
    ++kept;
  }
  // Survivors fill the front: keys a, b, a, c leave kept at 3 with c moved from index 3 to 2, and
  // the tail is cut off.
  input.erase(input.begin() + static_cast<std::ptrdiff_t>(kept), input.end());
  return input;
}

}  // namespace knotwarden::traversal::step
