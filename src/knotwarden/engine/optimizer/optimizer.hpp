// The syntax-tree optimizer: after a compile and before any run it folds
// operations on constants, replaces known constants by their values,
// removes statements without effect and code that can never run, and
// merges nested blocks. It never fails: a rewrite it cannot make is not
// made. Only what a run could not tell apart is rewritten, so a script
// gives the same result at every level.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"

namespace knotwarden::engine {

// Tests of the syntax tree the optimizer (and the evaluator) rely on.
// Evaluated any number of times, or not at all, without any effect.
bool expr_is_pure(const Expr& e);
// The statement has no effect.
bool stmt_is_pure(const Stmt& s);
// The statement has no effect outside its block.
bool stmt_is_internally_pure(const Stmt& s);
// The statement changes or reads the shape of its block's scope.
bool stmt_is_block_dependent(const Stmt& s);
// A value as the expression that stands for it.
Expr expr_from_value(Dynamic value, Position pos);

// Rewrites one statement list at `level`. `lib` holds the script functions
// known at this point. `Full` folds what `Basic` folds and no more: a named
// function called ahead of time could be one with an effect (a clock, a
// random number, an id) that would then run once instead of every time.
base::ThinVector<Stmt> optimize_script(Engine& engine, base::ThinVector<Stmt> statements,
                                       std::span<const std::shared_ptr<const Module>> lib, OptLevel level);
// The rewrite of every script function of one compile at `level`, each
// body seeing the engine's global names and its own parameters. What all
// of them start from is made once, at the first function, not per body:
// a script of 10^5 closures is 10^5 bodies.
std::function<void(ScriptFnDef&)> function_optimizer(Engine& engine, OptLevel level);
// optimize_script, answering how many statements its passes over statement
// lists (the script's and every nested block's) met in all.
std::size_t optimizer_visits_for_testing(Engine& engine, base::ThinVector<Stmt>& statements,
                                         std::span<const std::shared_ptr<const Module>> lib, OptLevel level);

}  // namespace knotwarden::engine
