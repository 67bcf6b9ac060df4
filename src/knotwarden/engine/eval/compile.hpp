// The compile entries of the script set-up: the parse (parser.hpp), the
// optimizer at the engine's level over every script function and then over
// the statements (optimizer.hpp), then the register programs of the
// engine's road, which the script keeps for every run. They sit with the
// evaluator, above the parser and the optimizer, since they make the
// evaluator's programs and the evaluator compiles text itself (`eval`, a
// module file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {

// The compile entry of the script set-up, at the engine's optimization
// level: the parse failure comes boxed as an
// ErrorParsing evaluation error ("Syntax error: ..."). A byte-order mark at
// the start is skipped.
EngineResult<Ast> compile(Engine& engine, std::string_view text, const CallerConstants* constants = nullptr);

// The same compile made for a run (a module the run imports): its memory
// is counted from `memory_base`, the run's base, so the compile has only
// the room the run's bound still leaves it.
EngineResult<Ast> compile_in_run(Engine& engine, std::string_view text, std::int64_t memory_base);

// Compiles a script file: a first line starting with "#!" is dropped (its
// line feed stays, so line numbers hold) and the path becomes the script's
// source. A file that cannot be opened or read, or is not UTF-8, fails with
// ErrorSystem ("Cannot open script file '<path>'", "Cannot read script
// file '<path>'") carrying the reason.
EngineResult<Ast> compile_file(Engine& engine, const std::string& path, const CallerConstants* constants = nullptr);

}  // namespace knotwarden::engine
