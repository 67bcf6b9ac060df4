// Help texts of errors: the paragraph that follows "Help: " when an error is
// shown to a user. Each text says why the failure happens and how to change
// the script, usually with a worked example in the traversal dialect, and is
// part of the system's user-facing vocabulary (tests compare it byte for
// byte). Example scripts use snake_case step names; rendering respells them
// when the camelCase spelling is in force.
//
// Sits in the error area and relies on the error records of
// traverser_error.hpp only. Every function here is pure: it reads its
// arguments, builds a new text and keeps nothing, so any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knotwarden::error {

class TraverserError;
class ValueOpError;
class GraphError;
class GraphIoError;
class ScriptError;
class SchemaError;
class DefinitionError;
class PersistError;
class MathError;
class ErrorCause;
struct AccessRequestBuf;

// The display texts of a failing traversal's steps, as the chain of step
// failures recorded them ("v()", "out(\"knows\")"); none when the error was
// not raised inside a running pipeline.
using StepTexts = std::optional<std::vector<std::string>>;

// The help text of an error, chosen by its kind; for a chain of step
// failures the help of the root cause, with the failing traversal's own
// steps worked into the examples where the text has them. None for a chain
// that has no root record.
std::optional<std::string> build_error_help(const TraverserError& error);

// ---- Help of the nested families ----

// Every value-operation error has a text; casts and comparisons name the
// conversion to add, from the kinds and the property the error carries.
std::string value_error_help(const ValueOpError& error);
// The help of a glob_path pattern that does not compile: the text for the
// compiler's `reason`, then a summary of the pattern language.
std::string glob_error_help(std::string_view pattern, std::string_view reason);
std::string graph_error_help(const GraphError& error);
std::string persist_error_help(const PersistError& error);
std::string import_error_help(const GraphIoError& error);
std::string script_error_help(const ScriptError& error);
std::string schema_error_help(const SchemaError& error);
std::string definition_error_help(const DefinitionError& error);
// The help of the error a commit or mark hook reported: its own help when
// it is a persistence error, else none.
std::optional<std::string> hook_error_help(const ErrorCause* error);
// `steps` are the failing traversal's steps when the math() step failed
// inside a running pipeline.
std::string math_functions_help(std::string_view expr, const MathError& kind, const StepTexts& steps);
std::string access_denied_help(std::string_view step, const AccessRequestBuf& request);

// ---- Builders that rewrite the user's traversal into examples ----

std::string timeout_help(uint64_t limit_ms, const StepTexts& steps);
std::string repeat_limit_help(uint32_t max_loops, const std::optional<std::string>& loop_name,
                              std::string_view body, const StepTexts& steps);
// `limit` is the option key of the limit that was hit.
std::string resource_limit_help(std::string_view limit, std::optional<uint64_t> max,
                                std::optional<uint64_t> observed);
std::string glob_max_depth_help(const StepTexts& steps);
// `prefix` is the failing traversal up to the failing step ("g.v().out()").
std::string repeat_modulator_help(std::string_view modulator, const std::optional<std::string>& prefix);

// ---- Shared text fragments ----

// Joins step texts with "." and writes a map argument that follows a quoted
// argument as a script map ("\", {" becomes "\", #{").
std::string join_step_texts(std::span<const std::string> steps);
// The joined steps with `step` inserted as the second one.
std::string insert_after_first_step(std::span<const std::string> steps, std::string_view step);
// Splits a glob_path("...") step text after the closing quote of its
// pattern: (head with the quote, rest).
std::optional<std::pair<std::string, std::string>> split_glob_path_step(std::string_view text);

// Conversion names of a value kind name ("int64", "string", ...) used by the
// help texts of value operations and schemas.
std::optional<std::string_view> gtype_token_name(std::string_view kind);
std::optional<std::string_view> conversion_call(std::string_view kind);
std::optional<std::string_view> conversion_note(std::string_view kind);
// True when one of the " or "-joined expected kinds is exactly "vertex" or "edge".
bool names_graph_element(std::string_view kinds);

// ---- Modulator and math() help ----

std::string invalid_modulator_help(std::string_view step, std::string_view modulator,
                                   std::string_view reason);

// Rewrites every whole-word occurrence of `name` in a math() equation that
// lies outside quoted strings and not directly after a ".".
std::string rewrite_math_name(std::string_view equation, std::string_view name, std::string_view replacement);
// The failing traversal with its math("<old>") step replaced by the optional
// `inserted` step and math("<new>"), as "g.<steps>"; none without steps or
// when no step is that math step.
std::optional<std::string> rebuild_math_traversal(const StepTexts& steps, std::string_view old_equation,
                                                  std::string_view new_equation,
                                                  const std::optional<std::string>& inserted);

}  // namespace knotwarden::error
