/*
 * Walks outgoing edges depth first from one vertex and yields the vertices whose chain of match
 * values fits a glob pattern. The pattern positions reached so far travel along as bits of one
 * 64-bit word, which glob_transition advances by one level per edge. prepare checks the options
 * and gathers them in a Walk, GlobScratchLease lends the working storage, and glob_walk does the
 * search. expand emits the vertices found and removes repeats; count_one counts the distinct ones
 * without building traversers.
 */
#include "knotwarden/traversal/step/flatmap_steps/glob_path_step.hpp"

#include <bit>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::traversal::step {

namespace {

// The largest depth value, so a first arrival at any smaller depth counts as an improvement.
// glob_walk also holds its depth counter here instead of letting it wrap to 0.
constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxDepthBound = std::numeric_limits<std::uint32_t>::max();

// k must stay below 64. A pattern of n segments uses bits 0 to n, with bit n for acceptance, so n
// may be 63 at most.
constexpr std::uint64_t state_bit(std::size_t k) { return std::uint64_t{1} << k; }

// Slot 2 with stamp 1 gives 2 * 2^32 + 1 = 8589934593. With the stamp in the key, references to
// the same slot with different stamps stay apart.
std::uint64_t ref_key(graph::ElementRef r) {
  return (std::uint64_t{r.slot} << 32) | r.stamp;
}

struct GlobRefHash {
  std::size_t operator()(std::uint64_t key) const noexcept {
    base::Fnv1a h;
    h.u64(key);
    return static_cast<std::size_t>(h.finish());
  }
};

GlobPathStep::By glob_by_item(const ByProjection& by) {
  using K = ByProjection::Kind;
  using BK = GlobPathStep::By::Kind;
  GlobPathStep::By out;
  switch (by.kind()) {
    case K::kProperty:
      out.kind = BK::kKey;
      out.key = by.key();
      return out;
    case K::kId: out.kind = BK::kId; return out;
    case K::kLabel: out.kind = BK::kLabel; return out;
    case K::kKeyList:
      out.kind = BK::kLabelList;
      out.labels = by.keys();
      return out;
    // The kinds from here on cannot be used by glob_path(). They leave out.kind at its default and
    // record a text for display; prepare refuses them later.
    case K::kTraversal: out.shown = "<traversal>"; return out;
    case K::kOrder: out.shown = "<order>"; return out;
    // prepare compares against this exact text to choose its error message, so the two spellings
    // must stay the same.
    case K::kJsonPath: out.shown = "<json_path>"; return out;
    case K::kColumn: out.shown = "<column>"; return out;
    case K::kValue: out.shown = "Value"; return out;
    case K::kIdentity: out.shown = "Identity"; return out;
    case K::kKey: out.shown = "Key"; return out;
    case K::kCount: out.shown = "Count"; return out;
  }
  return out;
}

void display_glob_by(std::string& out, const GlobPathStep::By& by) {
  using BK = GlobPathStep::By::Kind;
  switch (by.kind) {
    // Quoted, so a property that is named T.id can be told from the T.id token.
    case BK::kKey: append_json_string(out, by.key.view()); return;
    case BK::kId: out += "T.id"; return;
    case BK::kLabel: out += "T.label"; return;
    case BK::kLabelList:
      out += '[';
      for (std::size_t i = 0; i < by.labels.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, by.labels[i].view());
      }
      out += ']';
      return;
    case BK::kUnusable: out += by.shown; return;
  }
}

// position counts the by() calls from 1.
Error glob_by_error(std::uint64_t position, std::string reason) {
  return error::make_error(
      error::TraverserError::InvalidModulator{"glob_path", position, "by()", std::move(reason)});
}

Error glob_depth_error(std::string reason) {
  return error::make_error(
      error::TraverserError::InvalidOption{"glob_path.max_depth", std::move(reason)});
}

// One shared label is enough. A vertex without a record does not pass.
bool glob_label_passes(const graph::TraversalGraph& g, graph::ElementRef v,
                   const std::vector<value::ShortString>& wanted) {
  const graph::VertexRecord* rec = g.vertex(v);
  if (rec == nullptr) return false;
  for (const value::ShortString& l : rec->labels) {
    for (const value::ShortString& w : wanted) {
      if (l == w) return true;
    }
  }
  return false;
}

}  // namespace

// What one traverser's walk needs, borrowed from the step.
struct GlobPathStep::Walk {
  // No value means the walk has no depth limit.
  std::optional<std::uint32_t> depth_bound;
  const By* key = nullptr;
  const GlobPattern* pattern = nullptr;
  graph::ElementRef start;
  // Null when there is no second by(), which lets every vertex pass; prepare refuses an empty
  // list.
  const std::vector<value::ShortString>* labels = nullptr;
};

// Kept between walks so that its memory is reused. glob_walk clears what it uses at its start,
// except yielded, which expand and count_one clear themselves.
struct GlobWalkScratch {
  struct Item {
    graph::ElementRef vertex;
    std::uint64_t states = 0;  // the positions newly reached there
    std::uint32_t depth = 0;
  };
  std::vector<Item> stack;
  // With max_depth: per recorded vertex, n + 1 entries side by side, the
  // smallest depth each position was reached at.
  std::vector<std::uint32_t> depth_table;
  std::unordered_map<std::uint64_t, std::uint32_t, GlobRefHash> depth_index;
  // Without max_depth: every position reached at a recorded vertex.
  std::unordered_map<std::uint64_t, std::uint64_t, GlobRefHash> visited;
  // The vertices yielded, for the final filter and for counting.
  std::unordered_set<std::uint64_t, GlobRefHash> yielded;
};

namespace {

// The positions after the level of vertex `t`, given those `states` carry
// into it. The match value is read only when a live position needs a name.
std::uint64_t glob_transition(const graph::TraversalGraph& g, const GlobPattern& p,
                         const GlobPathStep::By& key, std::uint64_t states, graph::ElementRef t) {
  using BK = GlobPathStep::By::Kind;
  // Drops the acceptance bit, which has no segment left to match. With n = 3 the mask is 7, so
  // states 0b1010 become 0b0010.
  const std::uint64_t live = states & (state_bit(p.size()) - 1);
  if ((live & p.name_mask) == 0) return match_glob_segment(p, live, std::nullopt);
  const graph::VertexRecord* rec = g.vertex(t);
  // A vertex without a record, a label or a text value is matched without a name and not cut off
  // here, so positions that need no name can still advance.
  if (rec == nullptr) return match_glob_segment(p, live, std::nullopt);
  switch (key.kind) {
    case BK::kId:
      return match_glob_segment(p, live, rec->id.view());
    case BK::kLabel: {
      if (rec->labels.empty()) return match_glob_segment(p, live, std::nullopt);
      std::uint64_t out = 0;
      // The vertex may match through any of its labels, and the positions reached through
      // different labels are joined.
      for (const value::ShortString& l : rec->labels) out |= match_glob_segment(p, live, l.view());
      return out;
    }
    default:
      break;
  }
  const value::Value* v = rec->properties.find(key.key.view());
  if (v != nullptr) {
    if (const value::ShortString* s = v->as_string()) return match_glob_segment(p, live, s->view());
    if (const value::CompressedText* c = v->as_compressed()) {
      // A damaged text reads as the empty text, after its event.
      const value::DecodedText decoded(*c);
      return match_glob_segment(p, live, decoded.text());
    }
  }
  // A missing property or a value that is not text, such as a number, gives no name; it is not
  // converted.
  return match_glob_segment(p, live, std::nullopt);
}

// The run's scratch for one walk; a walk nested in the prune child finds the
// slot empty and works on storage of its own. Put back on every exit.
class GlobScratchLease {
 public:
  explicit GlobScratchLease(TraversalContext& ctx) : ctx_(ctx), scratch_(std::move(ctx.glob_scratch)) {
    if (!scratch_) scratch_ = std::make_shared<GlobWalkScratch>();
  }
  // A nested lease ends first and leaves its own storage in the slot; the outer lease then
  // replaces it, so one scratch remains.
  ~GlobScratchLease() { ctx_.glob_scratch = std::move(scratch_); }
  GlobScratchLease(const GlobScratchLease&) = delete;
  GlobScratchLease& operator=(const GlobScratchLease&) = delete;

  GlobWalkScratch& get() { return *scratch_; }

 private:
  TraversalContext& ctx_;
  std::shared_ptr<GlobWalkScratch> scratch_;
};

// The depth-first walk from w.start; `yield` receives each matching vertex
// in the order it is found. Answers whether a recorded vertex was found
// again (only then can a vertex have been yielded twice).
template <typename Yield>
Result<bool> glob_walk(TraversalContext& ctx, const GlobPathStep::Walk& w, const Traverser& input,
                  const ChildTraversal* prune, GlobWalkScratch& s, Yield&& yield) {
  const graph::TraversalGraph& g = *ctx.graph;
  const GlobPattern& p = *w.pattern;
  const std::size_t n = p.size();
  const std::uint64_t accept = state_bit(n);
  s.stack.clear();
  s.depth_table.clear();
  if (!s.visited.empty()) s.visited.clear();
  if (!s.depth_index.empty()) s.depth_index.clear();
  bool revisit = false;

  if (w.depth_bound) {
    s.depth_index.emplace(ref_key(w.start), 0);
    s.depth_table.assign(n + 1, kUnreached);
    // b &= b - 1 clears the lowest set bit, so the loop visits just the set positions: 0b101 gives
    // 0 and then 2. The start's block lies at offset 0 of the table.
    for (std::uint64_t b = p.start_states; b != 0; b &= b - 1) s.depth_table[std::countr_zero(b)] = 0;
  } else {
    s.visited.emplace(ref_key(w.start), p.start_states);
  }
  // The start's own match value is not tested: the first segment applies to the vertices one edge
  // away.
  s.stack.push_back({w.start, p.start_states, 0});

  while (!s.stack.empty()) {
    // Copied out because the pushes below may move the stack's storage. The last vertex pushed is
    // taken first: with children x and y, both are yielded while the start's edges are read, and
    // then y's subtree is walked before x's.
    const GlobWalkScratch::Item item = s.stack.back();
    s.stack.pop_back();
    // Asked when a vertex is taken from the stack, after it may have been yielded. A pruned vertex
    // can therefore still be a result; only the edges leaving it are not followed. The start at
    // depth 0 is exempt.
    if (prune != nullptr && item.depth > 0) {
      const Traverser probe(value::TraverserValue::vertex({item.vertex.slot, item.vertex.stamp}),
                            input.path, 1, input.sack);
      KW_ASSIGN_OR_RETURN(const bool stop, child_has_result(ctx, *prune, probe));
      if (stop) continue;
    }
    const std::uint32_t d1 = item.depth == kUnreached ? kUnreached : item.depth + 1;
    // With max_depth 1 the children have d1 = 1, so they can be yielded but are not pushed.
    const bool at_limit = w.depth_bound && d1 >= *w.depth_bound;
    for (const graph::AdjacentEdge e : g.out_edges(item.vertex)) {
      KW_TRY(ctx.tick());
      const graph::ElementRef t = e.other();
      // A vertex that fails the label filter also blocks everything reachable only through it.
      if (w.labels != nullptr && !glob_label_passes(g, t, *w.labels)) continue;
      const std::uint64_t reached = glob_transition(g, p, *w.key, item.states, t);
      if (reached == 0) continue;
      const bool is_start = t == w.start;
      std::uint64_t fresh = reached;
      // A vertex with one incoming edge is met only along it: a tree is
      // walked without recording anything.
      if (is_start || g.in_edges(t).unfiltered_size() != 1) {
        if (!w.depth_bound) {
          const auto [it, added] = s.visited.try_emplace(ref_key(t), reached);
          if (!added) {
            // Only positions new to this vertex go on: with 0b0011 recorded and 0b0110 reached,
            // fresh is 0b0100 and the record becomes 0b0111.
            fresh = reached & ~it->second;
            // This is what ends a cycle: a recorded vertex is pushed again only with a new
            // position, and there are finitely many of those.
            if (fresh == 0) continue;
            it->second |= reached;
            revisit = true;
          }
        } else {
          // The stored number is the offset of the vertex's block, taken before the table grows.
          // With n = 3 the start has offset 0 and the next recorded vertices have 4 and 8.
          const auto [it, added] =
              s.depth_index.try_emplace(ref_key(t), static_cast<std::uint32_t>(s.depth_table.size()));
          if (added) {
            s.depth_table.resize(s.depth_table.size() + n + 1, kUnreached);
          } else {
            revisit = true;
          }
          // Taken after the resize, which may have moved the table.
          std::uint32_t* block = s.depth_table.data() + it->second;
          fresh = 0;
          for (std::uint64_t b = reached; b != 0; b &= b - 1) {
            const int k = std::countr_zero(b);
            // A depth-first walk may find a longer route first. With max_depth 4, a position met
            // at depth 3 has one level left, and met again at depth 2 it has two, so it must be
            // followed again. An equal depth brings nothing new.
            if (block[k] > d1) {
              block[k] = d1;
              fresh |= state_bit(static_cast<std::size_t>(k));
            }
          }
          if (fresh == 0) continue;
        }
      }
      // The start is not yielded, even when a cycle leads back to it with a full match.
      if ((fresh & accept) != 0 && !is_start) yield(t);
      // A vertex whose only fresh position is acceptance has nothing left to match below it, so it
      // is not pushed.
      if (!at_limit && (fresh & (accept - 1)) != 0) s.stack.push_back({t, fresh, d1});
    }
  }
  return revisit;
}

}  // namespace

// The pattern is compiled once, and a refusal is stored for prepare to report. Members are
// initialised in the order the class declares them, so compiled_ must be declared before pattern_:
// the pattern is read for the one and then moved into the other.
GlobPathStep::GlobPathStep(value::ShortString pattern, std::optional<std::int64_t> max_depth,
                           std::optional<ChildTraversal> prune)
    : max_depth_(max_depth),
      prune_(std::move(prune)),
      compiled_(std::make_shared<const std::expected<GlobPattern, GlobRefusal>>(
          compile_glob_pattern(pattern.view()))),
      pattern_(std::move(pattern)) {}

void GlobPathStep::display(std::string& out) const {
  out += "glob_path(";
  append_json_string(out, pattern_.view());
  if (max_depth_ || prune_) {
    out += ", {";
    if (max_depth_) {
      out += "max_depth: ";
      out += std::to_string(*max_depth_);
    }
    if (max_depth_ && prune_) out += ", ";
    if (prune_) {
      out += "prune: ";
      write_child_traversal(out, prune_->steps);
    }
    out += '}';
  }
  out += ')';
  for (const By& by : bys_) {
    out += ".by(";
    display_glob_by(out, by);
    out += ')';
  }
}

// Takes every projection, whatever its kind and number; prepare judges them when a traverser
// arrives.
ModulatorAnswer GlobPathStep::accept_by(ByProjection projection, std::string_view) {
  bys_.push_back(glob_by_item(projection));
  return kTaken;
}

std::vector<const ChildTraversal*> GlobPathStep::child_traversals() const {
  if (!prune_) return {};
  return {&*prune_};
}

std::vector<ChildTraversal*> GlobPathStep::mutable_child_traversals() {
  if (!prune_) return {};
  return {&*prune_};
}

// Checks in a fixed order, pattern, by() list, depth and then the start vertex, and reports the
// first failure. The Walk points into this step, so it must not outlive the step or a change to
// bys_.
Result<GlobPathStep::Walk> GlobPathStep::prepare(const Traverser& t) const {
  using BK = By::Kind;
  if (!*compiled_) {
    const GlobRefusal& r = compiled_->error();
    return fail(error::box_value_error(error::ValueOpError(error::ValueOpError::InvalidGlobPattern{
        std::string(pattern_.view()), r.position, r.reason})));
  }
  Walk w;
  w.pattern = &**compiled_;
  if (bys_.empty()) return fail(glob_by_error(1, "glob_path() needs a first by() naming the match key"));
  const By& first = bys_.front();
  switch (first.kind) {
    case BK::kKey:
    case BK::kId:
    case BK::kLabel:
      w.key = &first;
      break;
    case BK::kLabelList:
      return fail(glob_by_error(
          1, "the first by() is the match key; the vertex-label list goes into the second by()"));
    case BK::kUnusable:
      if (first.shown == "<json_path>") {
        return fail(glob_by_error(1,
                             "the match key must be a plain property name, not a jpath(..) path; "
                             "glob_path() matches the stored value of one property, use "
                             "by(\"name\") instead"));
      }
      return fail(glob_by_error(1, "the match key must be a property key, T.id or T.label"));
  }
  if (bys_.size() >= 2) {
    const By& second = bys_[1];
    if (second.kind != BK::kLabelList) {
      return fail(glob_by_error(2, "the second by() must be a list of vertex labels"));
    }
    if (second.labels.empty()) return fail(glob_by_error(2, "the vertex-label list is empty"));
    // Comes after the checks on the second by(), so a wrong second one is reported before a
    // surplus third.
    if (bys_.size() > 2) return fail(glob_by_error(3, "glob_path() takes at most two by() modulators"));
    w.labels = &second.labels;
  }
  if (max_depth_) {
    // Tested before the cast below, which would turn -1 into a huge unsigned number and report it
    // as too large. The accepted range is 1 to 4294967295.
    if (*max_depth_ < 1) return fail(glob_depth_error("must be at least 1, got " + std::to_string(*max_depth_)));
    if (static_cast<std::uint64_t>(*max_depth_) > kMaxDepthBound) {
      return fail(glob_depth_error("must be at most " + std::to_string(kMaxDepthBound) + ", got " +
                              std::to_string(*max_depth_)));
    }
    w.depth_bound = static_cast<std::uint32_t>(*max_depth_);
  }
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, navigation_start_vertex(t.value));
  w.start = graph::to_element_ref(start);
  return w;
}

Status GlobPathStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(const Walk w, prepare(t));
  GlobScratchLease lease(ctx);
  GlobWalkScratch& s = lease.get();
  // out may already hold the results of other traversers, so everything below works from this
  // position on.
  const std::size_t first = out.size();
  KW_ASSIGN_OR_RETURN(
      const bool revisit,
      glob_walk(ctx, w, t, prune_ ? &*prune_ : nullptr, s, [&](graph::ElementRef v) {
        out.push_back(Traverser(value::TraverserValue::vertex({v.slot, v.stamp}), t.path, t.bulk,
                                t.sack));
      }));
  // Without a second visit no vertex can be there twice, and the filter is not needed.
  if (!revisit) return {};
  // Keep each vertex at the place it was first yielded.
  s.yielded.clear();
  // Closes the gaps in place: from a, b, a, c the second a is skipped, c moves from place 3 to
  // place 2, and kept ends at 3.
  std::size_t kept = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    // Not null, since the walk above put nothing but vertices here.
    const value::VertexRef v = *out[i].value.as_vertex();
    if (!s.yielded.insert(ref_key({v.slot, v.stamp})).second) continue;
    // Avoids moving an element onto itself while no repeat has been found yet.
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return {};
}

// Equals the total bulk that expand would emit: 3 distinct vertices at bulk 5 give 15.
Result<std::uint64_t> GlobPathStep::count_one(TraversalContext& ctx, const Traverser& t) const {
  KW_ASSIGN_OR_RETURN(const Walk w, prepare(t));
  GlobScratchLease lease(ctx);
  GlobWalkScratch& s = lease.get();
  // Has to be empty before the walk, because the callback fills it while the walk runs and
  // glob_walk does not clear it.
  s.yielded.clear();
  KW_TRY(glob_walk(ctx, w, t, prune_ ? &*prune_ : nullptr, s,
              [&](graph::ElementRef v) { s.yielded.insert(ref_key(v)); }));
  return checked_bulk_mul(s.yielded.size(), t.bulk, "glob_path");
}

}  // namespace knotwarden::traversal::step
