// The traversal compiler: turns a recorded traversal (step_call.hpp) into the
// Pipeline that the optimizer rewrites and the executor runs. One pass over
// the records, in order: each record is lowered into one entry (a few into
// none, or into a change of an entry already built) and appended through
// add_step, which attaches by(), from(), to() and with() to the step before
// them. Child traversals are compiled by the same code, recursively.
//
// A problem that a recorded call carries (a misplaced modulator, a source
// option inside a child) does not stop the compilation: it travels in the
// pipeline and fails the run when a traverser reaches it. Compiling fails
// only for a record this build cannot lower yet (NotImplemented naming the
// step) and for nesting beyond the limits: child traversals deeper than the
// kMaxChildNesting of the options (the same limit and error the executor checks,
// found here before anything is built) and predicates deeper than
// kMaxPredicateDepth.
//
// The compiler keeps no state between calls, never touches the graph and
// never changes its input; compiling one traversal twice gives two equal,
// independent pipelines. It runs on the calling thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::compiler {

struct ScriptGraphTraversalSource;
class StepCall;

// `root` is set for the traversal a terminal runs (it may begin with source
// options and, in front of an infix connective, keeps its start step outside
// the connective); clear for child traversals and for rendering.
Result<step::Pipeline> compile_pipeline(const ScriptGraphTraversalSource& traversal, bool root);

// After compiling the root traversal, the run names its source in the
// modulators that found no step before them: "__" becomes "g".
void name_root_source(step::Pipeline& pipeline, std::string_view source = "g");

}  // namespace knotwarden::traversal::compiler
