// The one bridge from the program's errors to the engine's. A native
// function of the script layer fails with a TraverserError or a ScriptError;
// the engine understands only its own EvalAltResult. Raising renders the
// error with its causes and help ("Error: <message>", "Caused by: ..."
// lines, "\nHelp: " and further help lines after a line feed and six
// blanks) into one text and hands the engine a runtime error carrying that
// text, without a position (the engine adds the call's). The text travels
// unchanged to the caller, who splits message and help again.
//
// Argument refusals take one of two forms: the script error
// ArgumentMismatch ("Argument mismatch for step '{}': expected {}, got
// {}"), raised as above, or the engine's own data-type mismatch ("Data type
// incorrect: {actual} (expecting {requested})"). None of these fails.
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/result.hpp"

namespace knotwarden::error {
class ScriptError;
}  // namespace knotwarden::error

namespace knotwarden::script {

engine::EvalError raise_traverser_error(Error error);
engine::EvalError raise_program_error(error::ScriptError error);

// The raised ArgumentMismatch of a step.
engine::EvalError argument_mismatch(std::string_view step, std::string_view expected, std::string actual);
// ... with the friendly type name of the value as the actual text.
engine::EvalError argument_mismatch_of_value(std::string_view step, std::string_view expected,
                                             const engine::Dynamic& value);
// The ArgumentMismatch of the step "has".
engine::EvalError has_argument_mismatch(std::string_view expected, std::string actual);

// The engine's data-type mismatch: the requested forms and the friendly
// type name of the value, no position.
engine::EvalError data_type_mismatch(std::string_view requested, const engine::Dynamic& value);
// The engine's function-not-found error with the given signature text.
engine::EvalError function_not_found(std::string signature);

}  // namespace knotwarden::script
