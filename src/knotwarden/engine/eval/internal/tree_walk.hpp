// The seam between the evaluator's run and the general walk of the syntax
// tree (eval/walk/): the only way code outside the walk reaches the walk's
// expressions and blocks. The walk is the oracle the register machine is
// held equal to in the tests, which install it with the road switch that
// turns the machine off (RoadSwitch, testing/roads.hpp), and it is built
// into the tests alone; a run reads the walk from there, else from
// production_walk(), whose entries fail. Private to eval/; relies on the
// syntax tree, the scope and the error records only.
#pragma once

#include <cstddef>
#include <span>

#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {
class Expr;
class Stmt;
class VariableScope;
}  // namespace knotwarden::engine

namespace knotwarden::engine::internal {

class Run;

// Entries of the walk, each with the run's counts, checks and errors of
// the node it is given. Plain function pointers: one table, made once, read
// from any thread.
struct TreeWalk {
  // An expression (Run::expr), and one where a call is the usual case
  // (an operand or an argument: Run::expr_or_call).
  EvalResult (*expression)(Run& run, VariableScope& scope, const Expr& e);
  EvalResult (*operand)(Run& run, VariableScope& scope, const Expr& e);
  // A block's value, its entries put back at its end where it rewinds.
  EvalResult (*block)(Run& run, VariableScope& scope, std::span<const Stmt> stmts, bool rewind);
  // A loop body's statements in a block its caller opened (`caches` its
  // cache levels): their values dropped.
  EngineResult<void> (*passes)(Run& run, VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches);
};

// The general walk (walk/general_walk.cpp, in the tests' library).
extern const TreeWalk kGeneralWalk;

// What a run on the machine reaches: entries that fail as unreachable
// (production_walk.cpp, which says why none is reached).
const TreeWalk& production_walk();

}  // namespace knotwarden::engine::internal
