// The engine errors of a script run, as the run hands them on: an engine
// limit becomes the program's ResourceLimitExceeded error naming the option
// that governs it (so the user learns which setting to raise), and engine
// messages that quote internal type names are rewritten to the names users
// see. The result is still an engine error; the program's errors ride in it
// as runtime errors carrying their rendered text.
#pragma once

#include <cstdint>
#include <optional>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/script/engine.hpp"

namespace knotwarden::script {

// The ResourceLimitExceeded error of the innermost error (through function
// calls and modules) when it is an engine limit: operations, call levels,
// string, array/blob or map size, and the run's memory bound, which names
// `memory.limit` with `memory_limit` (the budget the bound came from). The
// limit is the stored field, absent when it is 0; never an observed value.
std::optional<Error> limit_option_name(const engine::EvalAltResult& error, const ScriptLimits& limits,
                                       std::uint64_t memory_limit = 0);

// Rewrites the engine texts of `error` that quote internal type names (a
// missing function's signature, the types of a data-type or indexing
// error), through the function calls that wrap it, to the names users see.
void translate_engine_texts(engine::EvalAltResult& error);

// The translation every compile and evaluation error of a run passes: a
// limit error becomes a runtime error carrying the rendered limit error (with
// its help) at the outermost error's position; other errors keep their kind.
engine::EvalError engine_error_to_traverser_error(engine::EvalError error, const ScriptLimits& limits,
                                                  std::uint64_t memory_limit = 0);

}  // namespace knotwarden::script
