// Runs a compiled vesk script: statements, expressions, variables, the
// built-in operators on primitive values and calls of the script's own
// functions, bounded by the engine's run-time limits. A run owns its state;
// the Engine is only read. Every failure, internal ones included, comes back
// as an EvalAltResult: a script can never stop the process.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct Ast;
struct Engine;

using EvalResult = std::expected<Dynamic, EvalError>;

// The script's value: the last statement's value, or what a top-level
// `return` gave.
EvalResult run_ast(const Engine& engine, const Ast& ast);

// Compiles and runs; a parse failure comes back as ErrorParsing.
EvalResult eval_script(Engine& engine, std::string_view text);

// The operations a run counted; exposed for tests and measurements.
struct RunStats {
  std::uint64_t operations = 0;
};
EvalResult run_ast(const Engine& engine, const Ast& ast, RunStats& stats);

}  // namespace knotwarden::engine
