// Diagnostic forms: the mechanical, developer-facing text of a record
// ("ValueOrigin { element_type: \"vertex\", element_id: Some(\"1\"), ... }"),
// used by step traces and by messages that quote a record. One rule for
// every type: records with named fields in braces, wrappers in parentheses,
// enumerations as their variant, texts quoted and escaped, optionals as
// "None" or "Some(..)", lists in brackets, integers in decimal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/schema_error.hpp"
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

// ---- Records of the error area ----
std::string diag(Spelling spelling);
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

}  // namespace knotwarden::error
