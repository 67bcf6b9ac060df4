// Infix connectives: and() and or() written without arguments between two
// runs of steps (`g.v().has("a").or().has("b")`). Scripts record them as
// marker calls that do nothing by themselves; before a record list is
// lowered, the compiler folds the markers into the ordinary and(..) / or(..)
// calls over child traversals, so no lowering ever meets a marker.
//
// or() binds more loosely than and(): a list is split at its or() markers
// first, and each part at its and() markers when it is compiled as a child
// traversal. Pure functions over the recorded calls: they never change
// their input.
#pragma once

#include <cstdint>
#include <vector>

#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::traversal::compiler {

enum class Connective : std::uint8_t { kAnd, kOr };

// Whether `kind` is an infix marker, and() or or() without arguments.
bool is_connective(StepCallKind kind);

// `steps` with every record from the first marker of `connective` on
// grouped into one and(..) / or(..) call: a marker starts a new child
// traversal and is dropped, any other record (markers of the other
// connective included) joins the last child. The records before the first
// marker that stay in front: with `top_level` (a traversal started from
// g), the leading source options and the one record after them (the start
// step); then any as() records. Each child carries `parent`'s options,
// binding and flags. Without a marker, `steps` comes back as it was.
std::vector<StepCall> lower_connective(const ScriptGraphTraversalSource& parent, std::vector<StepCall> steps,
                                       Connective connective, bool top_level);

// `parent`'s records lowered for or() and then, on the result, for and().
// `top_level` is set for the traversal a terminal runs, clear for child
// traversals.
std::vector<StepCall> lower_connectives(const ScriptGraphTraversalSource& parent, bool top_level);

}  // namespace knotwarden::traversal::compiler
