/*
 * Turns an engine error into the form a script run reports. The translation first lets an
 * interruption's terminate value count as a raised error, then looks for an engine limit beneath
 * the function-call and module wrappers, and rewrites type names in the texts only when there is
 * none. The order matters: a limit replaces the whole chain of wrappers, while other errors keep
 * theirs and are changed in place.
 */
#include "knotwarden/script/engine_errors.hpp"

#include <string>
#include <string_view>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/raised_errors.hpp"

namespace knotwarden::script {

namespace {

using K = engine::EvalErrorKind;

Error limit_error(std::string_view option, std::uint64_t stored) {
  error::TraverserError::ResourceLimitExceeded e{std::string(option), std::nullopt, std::nullopt};
  // A stored 0 leaves the limit absent, so the message names the option without a number even
  // where a substitute such as 32 call levels is in force.
  if (stored != 0) e.max = stored;
  return error::make_error(std::move(e));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<Error> limit_option_name(const engine::EvalAltResult& error, const ScriptLimits& limits,
                                       std::uint64_t memory_limit) {
  const engine::EvalAltResult* e = &error;
  while ((e->kind == K::ErrorInFunctionCall || e->kind == K::ErrorInModule) && e->inner) e = e->inner.get();
  switch (e->kind) {
    case K::ErrorTooManyOperations: return limit_error("script.max_operations", limits.max_operations);
    case K::ErrorStackOverflow: return limit_error("script.max_call_levels", limits.max_call_levels);
    case K::ErrorDataTooLarge: {
      // The memory bound shares its error kind with the size limits, so its exact text is tested
      // before the word search below.
      if (e->text == engine::kRunMemoryText) return limit_error("memory.limit", memory_limit);
      const std::string what = ascii_lower(e->text);
      if (what.find("string") != std::string::npos) {
        return limit_error("script.max_string_size", limits.max_string_size);
      }
      if (what.find("array") != std::string::npos || what.find("blob") != std::string::npos) {
        return limit_error("script.max_array_size", limits.max_array_size);
      }
      if (what.find("map") != std::string::npos) return limit_error("script.max_map_size", limits.max_map_size);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

namespace {

// A run that the host's interruption (a cancel, a deadline) ended carries
// the interruption's raised error as its terminate value: it ends as that
// error. Any other terminate value stays a termination.
void interruption_as_raised(engine::EvalAltResult& error) {
  engine::EvalAltResult* e = &error;
  while ((e->kind == K::ErrorInFunctionCall || e->kind == K::ErrorInModule) && e->inner) e = e->inner.get();
  if (e->kind != K::ErrorTerminated || e->value.tag() != engine::DynamicTag::Str) return;
  // The kind becomes runtime before raised_record_of looks at the error, and goes back to
  // terminated when no record is found, so a plain string as terminate value stays a termination.
  e->kind = K::ErrorRuntime;
  if (!raised_record_of(*e)) e->kind = K::ErrorTerminated;
}

}  // namespace

engine::EvalError engine_error_to_traverser_error(engine::EvalError error, const ScriptLimits& limits,
                                                  std::uint64_t memory_limit) {
  if (!error) return error;
  interruption_as_raised(*error);
  if (std::optional<Error> limit = limit_option_name(*error, limits, memory_limit)) {
    // Taken from the outermost error before the chain is dropped: for a limit hit inside a called
    // function this is the call's position.
    const engine::Position pos = engine::error_position(*error);
    engine::EvalError raised = raise_recorded_error(std::move(*limit));
    engine::set_error_position(*raised, pos);
    return raised;
  }
  if (error->kind == K::ErrorInFunctionCall) {
    // The limit search above already went down to the innermost error, so the recursion serves to
    // reach and translate the wrapped texts.
    if (error->inner) error->inner = engine_error_to_traverser_error(std::move(error->inner), limits, memory_limit);
  } else {
    translate_engine_texts(*error);
  }
  return error;
}

void translate_engine_texts(engine::EvalAltResult& error) {
  for (engine::EvalAltResult* e = &error; e != nullptr;
       e = e->kind == K::ErrorInFunctionCall ? e->inner.get() : nullptr) {
    switch (e->kind) {
      case K::ErrorFunctionNotFound:
      case K::ErrorDotExpr:
      case K::ErrorIndexingType: e->text = friendly_engine_message(e->text); break;
      case K::ErrorMismatchDataType:
      case K::ErrorMismatchOutputType:
        e->text = friendly_engine_message(e->text);
        e->text2 = friendly_engine_message(e->text2);
        break;
      default: break;
    }
  }
}

}  // namespace knotwarden::script
