// Diagnostic forms: the mechanical, developer-facing text of a record
// ("ValueOrigin { element_type: \"vertex\", element_id: Some(\"1\"), ... }"),
// used by step traces and by messages that quote a record. One rule for
// every type: records with named fields in braces, wrappers in parentheses,
// enumerations as their variant, texts quoted and escaped, optionals as
// "None" or "Some(..)", lists in brackets, maps in braces, integers in
// decimal, owned pointers as what they point to.
//
// The building blocks take field texts already in diagnostic form, so higher
// areas compose their own records from them. Every function is pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/json_path_error.hpp"
#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/spelling.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"

namespace knotwarden::error {

// ---- Building blocks ----
// A text in double quotes: \" \\ \t \r \n \0 escaped, other unprintable
// characters as \u{hex}.
std::string diag_quote(std::string_view text);
// "Name { a: x, b: y }", or "Name" without fields; values already in form.
std::string diag_struct(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields);
// "Name(x, y)".
std::string diag_tuple(std::string_view name, std::initializer_list<std::string> fields);
// "[x, y]" of items already in form.
std::string diag_list(const std::vector<std::string>& items);
std::string diag_quoted_list(const std::vector<std::string>& texts);
std::string diag_optional_text(const std::optional<std::string>& text);
std::string diag_optional_u64(const std::optional<std::uint64_t>& n);
inline std::string diag_bool(bool b) { return b ? "true" : "false"; }
// "Some(x)" of a value already in form.
std::string diag_some(std::string_view inner);
// "None", or "Some(form(value))".
template <typename T, typename Form>
std::string diag_optional(const std::optional<T>& value, Form&& form) {
  return value ? diag_some(form(*value)) : std::string("None");
}
// "[form(a), form(b)]" over any range.
template <typename Range, typename Form>
std::string diag_list_of(const Range& items, Form&& form) {
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(form(item));
  return diag_list(texts);
}
// "{k: v, k: v}" of keys and values already in form.
std::string diag_map(const std::vector<std::pair<std::string, std::string>>& entries);

// ---- Tokens and records of the error area ----
std::string diag(Spelling spelling);
std::string diag(ElementKind kind);
std::string diag(Direction direction);
std::string diag(Cardinality cardinality);
std::string diag(SchemaMode mode);
std::string diag(const ValueOrigin& origin);
std::string diag(const LogicalFrame& frame);
std::string diag(const StepFrame& frame);
std::string diag(const OperatorFailure& failure);
std::string diag(ActionKind action);
std::string diag(const AccessResource& resource);
std::string diag(const AccessRequestBuf& request);
std::string diag(StoreCause cause);
std::string diag(const VerifyProblem& problem);
std::string diag(const BackupDamage& damage);
std::string diag(const ViolationGroup& group);
std::string diag(const SchemaViolationReport& report);
// "DefinitionKind(1)".
std::string diag_definition_kind(std::uint8_t kind);

// ---- Error families ----
// Each prints its variant: "VertexNotFound { id: \"7\" }", "Syntax".
std::string diag(const ValueOpError& error);
std::string diag(const GraphError& error);
std::string diag(const GraphIoError& error);
std::string diag(const ScriptError& error);
std::string diag(const SchemaError& error);
std::string diag(const DefinitionError& error);
std::string diag(const JsonPathError& error);
std::string diag(const MathError& error);
std::string diag(const PersistError& error);
// "Os { code: 2, message: \"No such file or directory\" }".
std::string diag(const OsError& error);
// The whole record with its chain: StepFailed and Spelled print the error
// they wrap as their `source` field ("StepFailed { step_name: ..., source:
// Graph(VertexNotFound { id: \"1\" }), spelling: Snake }").
std::string diag(const TraverserError& error);
// An error of any type, as the hooks of a refused commit report them: the
// error families in their own form, an error known only by its text as that
// text, quoted.
std::string diag(const ErrorCause& error);

}  // namespace knotwarden::error
