// The hand-over of a rendered error to the Python binding: the message, the
// help text and the exception class, as one structured record.
//
// The class (KnotwardenError or one of its three subclasses) is computed from
// the kinds of the records in the error's chain, in the order their lines are
// rendered, never from the rendered text: messages embed texts that scripts
// control (a fail() message, an id, a thrown string), and those could
// otherwise forge a "Caused by: Permission denied for '..." line or a
// "\nHelp: " split. The help travels beside the message for the same reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "knotwarden/base/engine_error_kind.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

// The Python exception class of an error.
enum class ErrorClass : std::uint8_t {
  kKnotwarden,        // KnotwardenError
  kPermissionDenied,  // PermissionDeniedError
  kCommitRejected,    // CommitRejectedError
  kReturnedClosure,   // ReturnedClosureError
};

// The class of an error of the scripting engine, by its kind. Every kind has
// its own row, so a new kind must be given a class where it is added.
ErrorClass engine_error_class(base::EngineErrorKind kind);

// The class of one record by its kind alone (kKnotwarden for the others).
ErrorClass record_class(const ErrorCause& record);
ErrorClass record_class(const ScriptError& error);
// The first decisive class along a chain: `first`, then each source.
ErrorClass chain_class(const ErrorCause* first);
// The class of a TraverserError, looking at its message line, its root
// cause's line and the root cause's sources, in that order.
ErrorClass error_class_of(const TraverserError& error);

// What the binding needs to raise the exception.
struct ErrorHandOver {
  std::string message;              // the rendered text without help lines
  std::optional<std::string> help;  // help lines, joined with LF; none when absent
  ErrorClass error_class = ErrorClass::kKnotwarden;
  std::optional<StoreCause> cause;  // the code of a refused store operation
};

// A TraverserError rendered for Python (render_error_with_help and
// error_help_text, split as the binding would split the whole text).
ErrorHandOver hand_over_traverser_error(const TraverserError& error);
// A script error: its message line and its help, no causes.
ErrorHandOver hand_over_script_error(const ScriptError& error);
// The nested families, as their renderers lay them out.
ErrorHandOver hand_over_graph_error(const GraphError& error);
ErrorHandOver hand_over_schema_error(const SchemaError& error);
// Also carries the StoreCause of a refused store operation.
ErrorHandOver hand_over_store_error(const PersistError& error);

// The help lines of a help text as the binding reads them back: lines split
// at LF (CR before LF dropped, no empty last line) and joined with LF; none
// when no line remains.
std::optional<std::string> normalized_help(std::optional<std::string_view> help);

// The binding's split of a whole rendered text, for texts that arrive without
// a structured record (an engine error's own text): at the first LF followed
// by "Help: " into message and help (prefix and six-space indents removed).
std::pair<std::string, std::optional<std::string>> split_error_help(std::string_view text);

}  // namespace knotwarden::error
