/*
 * Keeps a step's by() modulators and runs a selected value through one of them. accept() stores
 * the projections and remembers a refusal, which the step raises later through refusal().
 * project_selected() wraps a value in a one-off traverser, hands it to project_by() and turns an
 * empty property lookup into an error when the value could not have carried properties.
 * analyze_child_paths() reports whether a child traversal reads paths; with needs_path set, the
 * one-off traverser of a traversal by() carries a path entry for its value.
 */
#include "knotwarden/traversal/step/shared/projection_bys.hpp"

#include <algorithm>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using Kind = ByProjection::Kind;
using value::TraverserKind;
using value::TraverserValue;

// The element type a PropertyNotFound names for a value that cannot carry
// properties; none for one that can (a missing key there is just nothing).
std::optional<std::string_view> propertyless_type(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kComputed: {
      const value::Value& c = *v.computed_value();
      if (c.is_list()) return "list";
      // These may simply lack the key, so a computed map without it projects to nothing, while a
      // computed 5 is reported as a scalar value.
      if (c.is_object() || c.is_map() || c.is_vertex() || c.is_edge()) return std::nullopt;
      return "scalar value";
    }
    case TraverserKind::kArray: return "list";
    case TraverserKind::kPathProperty: return "path property";
    case TraverserKind::kPath: return "path object";
    case TraverserKind::kEntry: return "map entry";
    case TraverserKind::kSchema: return "schema";
    case TraverserKind::kGraph: return "graph";
    default: return std::nullopt;
  }
}

}  // namespace

bool ProjectionBys::reads_elements(std::string_view step) const {
  // A recorded refusal decides before the kinds are looked at. With no by() kept, the test below
  // holds for the empty list and the answer is true.
  if (refusal(step)) return false;
  return std::ranges::all_of(bys_, [](const ByProjection& by) {
    using Kind = ByProjection::Kind;
    const Kind k = by.kind();
    return k == Kind::kProperty || k == Kind::kTraversal || k == Kind::kLabel || k == Kind::kId ||
           k == Kind::kIdentity;
  });
}

void ProjectionBys::accept(ByProjection by) {
  // Counted before the switch, so recorded positions start at 1: an order given as the second by()
  // is recorded as 2.
  ++count_;
  switch (by.kind()) {
    case Kind::kKeyList:
    case Kind::kColumn:
      refused_.record(count_, shared_by_refusal(by));
      break;
    case Kind::kOrder:
    case Kind::kCount:
      refused_.record(count_,
                      "an order or Count is not a projection; this step applies each by() to a "
                      "value");
      break;
    default:
      break;
  }
  // A refused by() is stored too, which keeps count_ equal to the list size. Growing the list may
  // move its elements, so a pointer from cycled() or last() must not be held across this call.
  bys_.push_back(std::move(by));
}

void ProjectionBys::display(std::string& out) const {
  for (const ByProjection& by : bys_) {
    out += ".by(";
    by.display(out);
    out += ')';
  }
}

std::vector<const ChildTraversal*> traversal_children(const std::vector<ByProjection>& bys) {
  std::vector<const ChildTraversal*> out;
  for (const ByProjection& by : bys) {
    if (by.kind() == Kind::kTraversal) out.push_back(by.child());
  }
  return out;
}

std::vector<ChildTraversal*> traversal_children(std::vector<ByProjection>& bys) {
  std::vector<ChildTraversal*> out;
  for (ByProjection& by : bys) {
    if (by.kind() == Kind::kTraversal) out.push_back(by.mutable_child());
  }
  return out;
}

bool ProjectionBys::analyze_child_paths(PathAnalysisState& state) {
  const std::vector<ChildTraversal*> children = mutable_children();
  return union_child_requirements(state, children, PathRequirement::none()).mode != PathMode::kNone;
}

Result<Traverser> projection_traverser(TraversalContext& ctx, TraverserValue v,
                                       const ByProjection& by, bool needs_path,
                                       std::uint64_t bulk) {
  Traverser one{std::move(v), kNoPath, bulk, ctx.initial_sack};
  // The value has already been moved into the traverser, so the path entry and its size are taken
  // from one.value, not from v.
  if (needs_path && by.kind() == Kind::kTraversal) {
    KW_ASSIGN_OR_RETURN(one.path, ctx.path_arena.push(kNoPath, one.value, nullptr,
                                                      value::value_heap_size(one.value)));
  }
  return one;
}

Result<std::optional<TraverserValue>> project_selected(TraversalContext& ctx, TraverserValue v,
                                                       const ByProjection* by, bool needs_path,
                                                       std::uint64_t bulk) {
  if (by == nullptr) return std::optional<TraverserValue>(std::move(v));
  KW_ASSIGN_OR_RETURN(const Traverser one,
                      projection_traverser(ctx, std::move(v), *by, needs_path, bulk));
  KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> out, project_by(ctx, *by, one));
  // The traverser still holds the value here, so its type can be named. A by() on the key "name"
  // fails for a list, but for a vertex without that key it stays none.
  if (!out && by->kind() == Kind::kProperty) {
    if (std::optional<std::string_view> type = propertyless_type(one.value)) {
      return fail(error::box_value_error(
          error::ValueOpError::PropertyNotFound{std::string(by->key().view()), *type}));
    }
  }
  return out;
}

}  // namespace knotwarden::traversal::step
