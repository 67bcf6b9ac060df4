// The per-traverser half of grouping, shared by group()/group_count() and
// their side-effect forms group(key)/group_count(key): what a traverser's
// group key is, and what project mode puts under it. The steps differ only
// in where the map lives (one emitted value, or the run's side-effect table).
#pragma once

#include <cstddef>
#include <optional>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

class ByProjection;
struct ChildTraversal;

// A child traversal of the one step count() / identity().
bool is_single_count(const ChildTraversal& c);
bool is_single_identity(const ChildTraversal& c);

// Where the position of `key` is in `map`, inserting it with a null value
// when it is new; `added` tells which.
std::size_t group_position(value::TraverserValueMap& map, value::TraverserValue key, bool& added);

// The group key of `t`: the key by()'s projection (`by` null: the value
// itself), a property replaced by the plain value it holds. None leaves the
// traverser out.
Result<std::optional<value::TraverserValue>> group_key(TraversalContext& ctx,
                                                       const ByProjection* by, const Traverser& t);

// What project mode keeps for one traverser under its key (`by` null: the
// value itself). None keeps nothing, though the key is still made.
Result<std::optional<value::TraverserValue>> group_eval_value(TraversalContext& ctx,
                                                              const ByProjection* by,
                                                              const Traverser& t);

}  // namespace knotwarden::traversal::step
