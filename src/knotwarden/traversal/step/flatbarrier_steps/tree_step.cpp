/*
 * Merges the paths of a batch of traversers into one tree of nested maps, where paths with the
 * same leading keys share the same branches. Both steps run the same merge and differ in where the
 * tree goes. The side-effect form keeps it in the side effect table under its key, so later
 * batches add to it, and passes its input on. The other form builds a fresh tree per call and
 * emits it as a single traverser. Child path analysis has to run before processing, which reads
 * the flag it stores.
 */
#include "knotwarden/traversal/step/flatbarrier_steps/tree_step.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;
using value::TraverserValueMap;

// The subtree under `key` in `level`, appended empty when the key is new.
TraverserValueMap& subtree(TraverserValueMap& level, TraverserValue key) {
  TraverserValueMap::EntrySlot slot = level.entry(std::move(key));
  std::size_t at = 0;
  if (auto* vacant = std::get_if<TraverserValueMap::Vacant>(&slot)) {
    at = level.insert_vacant(std::move(*vacant), TraverserValue::object(TraverserValueMap()));
  } else {
    at = std::get<std::size_t>(slot);
  }
  // Every value of a tree level is a subtree: only this function inserts.
  return *level.entry_at(at).value.as_object();
}

}  // namespace

// Paths a,b and a,c give {a: {b: {}, c: {}}}; a repeated path changes nothing, and bulk is not
// read. On failure the paths merged so far stay in `tree`.
Status tree_collect(TraversalContext& ctx, TraverserValueMap& tree, const TraverserBatch& batch,
                    const ProjectionBys& bys, bool children_need_paths) {
  const std::uint64_t max_depth = ctx.options.max_value_depth;
  for (const Traverser& t : batch) {
    KW_TRY(ctx.tick());
    if (t.path == kNoPath) continue;
    std::vector<value::TraverserPathStep> steps =
        value::collect_traverser_path(ctx.path_arena, t.path);
    std::vector<TraverserValue> keys;
    keys.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (bys.empty()) {
        keys.push_back(std::move(steps[i].value));
        continue;
      }
      // The projection is chosen by path position, not by the number of keys kept, so a position
      // left out does not shift the projections of later ones.
      const ByProjection& by = *bys.cycled(i);
      KW_ASSIGN_OR_RETURN(const Traverser one, projection_traverser(ctx, std::move(steps[i].value),
                                                                    by, children_need_paths));
      // A projection that finds nothing leaves the position out.
      KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v, project_by(ctx, by, one));
      if (v) keys.push_back(std::move(*v));
    }
    // Each key opens one more level of maps below the top one.
    if (keys.size() >= max_depth) return fail(value_depth_limit_error(max_depth));
    // The depth check comes before the first insertion, so a path that is too deep leaves no
    // partial branch. With a limit of 3, two keys pass and three are refused.
    TraverserValueMap* level = &tree;
    for (TraverserValue& k : keys) level = &subtree(*level, std::move(k));
  }
  return {};
}

void TreeSideEffectStep::display(std::string& out) const {
  out += "tree(";
  out += quote_json_string(key_.view());
  out += ')';
  bys_.display(out);
}

ModulatorAnswer TreeSideEffectStep::accept_by(ByProjection projection, std::string_view) {
  // The answer is the same for every projection; a refusal held in `bys_` surfaces when process()
  // asks for it.
  bys_.accept(std::move(projection));
  return kTaken;
}

PathRequirement TreeSideEffectStep::analyze_child_paths(PathAnalysisState& state) {
  children_need_paths_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

Result<TraverserBatch> TreeSideEffectStep::process(TraversalContext& ctx,
                                                   TraverserBatch input) const {
  if (std::optional<Error> e = bys_.refusal("tree")) return fail(std::move(*e));
  SideEffectTable& table = ctx.side_effect_table();
  TraverserValueMap tree;
  // take() removes the entry, so each way out from here has to insert one under the key again.
  if (std::optional<SideEffectEntry> held = table.take(key_.view())) {
    SingleValueEffect* single = held->as<SingleValueEffect>();
    TraverserValueMap* earlier = single != nullptr ? single->value.as_object() : nullptr;
    if (earlier == nullptr) {
      // The kind is read before the entry is moved back into the table, because the error text
      // still needs it.
      const SideEffectKind kind = held->kind();
      table.insert(key_, std::move(*held));
      return fail(error::make_error(error::TraverserError::QueryExecution{
          "tree", "side effect '" + std::string(key_.view()) + "' already holds a " +
                      std::string(side_effect_kind_name(kind)) + ", tree(\"" +
                      std::string(key_.view()) + "\") needs an unused key"}));
    }
    tree = std::move(*earlier);
  }
  // The status is held rather than returned at once: the tree must go back into the table first,
  // or a failure would lose what earlier batches collected.
  Status built = tree_collect(ctx, tree, input, bys_, children_need_paths_);
  table.insert(key_, SideEffectEntry::single_value(TraverserValue::object(std::move(tree))));
  if (!built) return fail(std::move(built).error());
  return input;
}

// ---- tree() ------------------------------------------------------------------------

void TreeStep::display(std::string& out) const {
  out += "tree()";
  bys_.display(out);
}

ModulatorAnswer TreeStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

PathRequirement TreeStep::analyze_child_paths(PathAnalysisState& state) {
  children_need_paths_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

Result<TraverserBatch> TreeStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (std::optional<Error> e = bys_.refusal("tree")) return fail(std::move(*e));
  value::TraverserValueMap tree;
  KW_TRY(tree_collect(ctx, tree, input, bys_, children_need_paths_));
  TraverserBatch out;
  // This runs for an empty batch too, which yields one traverser holding an empty map. The result
  // has bulk 1 and no path, whatever the inputs carried.
  out.push_back(Traverser{value::TraverserValue::object(std::move(tree)), kNoPath, 1,
                          ctx.initial_sack});
  return out;
}

}  // namespace knotwarden::traversal::step
