// What a run on the register machine reaches of the tree's walk: the
// general walk itself, for the pieces the machine's programs still hand to
// the tree. Those are the instructions Tree, Exec and StmtValue (forms the
// emitter takes no program of), an input of a custom syntax or an import's
// path without a program of its own (input_on_machine), a script function
// or a module or `eval`'d text whose body made no program (fn_block,
// module_body, eval_of_text, Run::top_level), a `for` loop over an
// iterator whose body made none (body_block), and the chain walk's links
// that are no register's (collect_chain_values, chain_from_root,
// element_assignment_of). Where none is left, this is the one place that
// changes: its table fails each entry as unreachable, and walk/ builds
// into the tests alone.

#include "knotwarden/engine/eval/internal/tree_walk.hpp"

namespace knotwarden::engine::internal {

const TreeWalk& production_walk() { return kGeneralWalk; }

}  // namespace knotwarden::engine::internal
