// Rendering of errors for users: the layout that scripts see as a thrown
// text and that the Python binding turns into exceptions.
//
//   Error: <message>
//     <label>: <context text, carets under the failing step>
//   Caused by: <root cause>
//   Caused by: <each further source>
//   Help: <first help line>
//         <further help lines>
//
// Lines are separated by LF and the text has no trailing line break. Step
// names are respelled into camelCase when the error carries the camel mark.
// Every renderer is a pure function of the error; respell_error is the one
// operation that changes an error, before it leaves the run that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

// One located piece of context: "  <label>: <text>" (text may hold lines).
struct ContextEntry {
  std::string label;
  std::string text;
};

// Message, context and cause lines of an error (no help lines).
std::string render_error_with_help(const TraverserError& error);
// The help text of the error (build_error_help), respelled like the message.
std::optional<std::string> error_help_text(const TraverserError& error);
// The whole rendering: render_error_with_help, then the help lines.
std::string render_traversal_error_with_help(const TraverserError& error);

// The nested families rendered on their own (for the Python binding and the
// script adapters): message, the family error's source chain, help lines.
std::string render_graph_error_with_help(const GraphError& error);
std::string render_schema_error_with_help(const SchemaError& error);
std::string render_import_error_with_help(const GraphIoError& error);
std::string render_store_error_with_help(const PersistError& error);
// A script error as scripts see it: its message line and its help lines.
std::string render_script_error_with_help(const ScriptError& error);

// The context entries that locate a failure: "at #<path>" (and "plan") for
// failed steps, "value" and "origin" for cast errors, "equation" for math().
std::vector<ContextEntry> fmt_error_location(const TraverserError& error);
std::vector<ContextEntry> value_error_context(const ValueOpError& error);
// Appends the blocks of `entries`, labels padded to one common column.
void append_context_lines(std::string& out, std::span<const ContextEntry> entries);
// The steps joined with "." and, when a position is marked, a caret line.
std::string fmt_step_marker(std::span<const std::string> steps,
                            std::span<const std::uint64_t> positions);
// [child index,] step index (or "?").
std::vector<std::string> step_path_components(std::optional<std::uint64_t> step_index,
                                              std::optional<std::uint64_t> child_index);

// Appends "\nHelp: <line 1>" and "\n      <line n>" for each further line.
void append_help_lines(std::string& out, std::string_view help);

// The layout of a nested family error: its message, one "Caused by:" line per
// source in the chain, then the help lines.
std::string render_family_error(std::string_view message, const ErrorCause* source,
                                 std::optional<std::string_view> help);

// Rewrites the step names of an error chain into camelCase (when `camel`)
// and marks it so that renderers respell the texts they build.
void respell_error(TraverserError& error, bool camel);
void respell_error(Error& error, bool camel);

}  // namespace knotwarden::error
