/*
 * Builds the engine errors with which the script layer's functions fail, along two routes.
 * Traverser and script errors go through raise_recorded_error, and the argument-mismatch helpers
 * all end there by way of raise_program_error. The data-type mismatch and function-not-found
 * errors are made directly as engine kinds and bypass that record.
 */
#include "knotwarden/script/dynamic/raise.hpp"

#include <utility>

#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/raised_errors.hpp"

namespace knotwarden::script {

// Both remember the record behind the raised text, so that the run hands on
// the error with its kinds and never has to read them back from the text.
engine::EvalError raise_traverser_error(Error error) { return raise_recorded_error(std::move(error)); }

engine::EvalError raise_program_error(error::ScriptError error) {
  return raise_recorded_error(error::box_script_error(std::move(error)));
}

// The views are copied into strings because the error outlives the call that named the step.
engine::EvalError argument_mismatch(std::string_view step, std::string_view expected, std::string actual) {
  return raise_program_error(
      error::ScriptError::ArgumentMismatch{std::string(step), std::string(expected), std::move(actual)});
}

engine::EvalError argument_mismatch_of_value(std::string_view step, std::string_view expected,
                                             const engine::Dynamic& value) {
  return argument_mismatch(step, expected, friendly_type_name_of(value));
}

engine::EvalError has_argument_mismatch(std::string_view expected, std::string actual) {
  return argument_mismatch("has", expected, std::move(actual));
}

engine::EvalError data_type_mismatch(std::string_view requested, const engine::Dynamic& value) {
  // The requested forms go first and the actual type second; both are plain text, so a swap would
  // compile and reverse the message.
  return engine::eval_error_with(engine::EvalErrorKind::ErrorMismatchDataType, std::string(requested),
                                 friendly_type_name_of(value));
}

engine::EvalError function_not_found(std::string signature) {
  return engine::eval_error_with(engine::EvalErrorKind::ErrorFunctionNotFound, std::move(signature));
}

}  // namespace knotwarden::script
