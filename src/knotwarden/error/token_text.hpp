// Text forms of tokens and small enumerations.
//
// The text form is what users see: bare token names ("OUT", "single",
// "onCreate"); callers add the namespace prefix where scripts show one
// ("Direction.OUT"). Order, WithOptions and SchemaMode texts carry their
// prefix themselves. The diagnostic form is the variant name ("Out",
// "Single") that developer-facing dumps print. Every function answers a
// static text selected by the enum's number; none allocates unless it
// returns std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/base/tokens.hpp"

namespace knotwarden::error {

// ---- Text forms ----
std::string_view direction_text(Direction d);        // "OUT", "IN", "BOTH"
std::string_view cardinality_text(Cardinality c);    // "single", "list", "set"
std::string_view merge_text(Merge m);                // "onCreate", ..., "inV"
std::string_view scope_text(Scope s);                // "global", "local"
std::string_view column_text(Column c);              // "keys", "values"
std::string_view pop_text(Pop p);                    // "first", "last", "all", "mixed"
std::string_view barrier_text(Barrier b);            // "normSack"
std::string_view operator_text(Operator o);          // "sum", ..., "sumLong"
std::string_view order_text(Order o);                // "Order.asc", ...
std::string_view with_options_text(WithOptions w);   // "WithOptions.tokens", ...
std::string_view schema_mode_text(SchemaMode m);     // "SchemaMode.none", ...
std::string_view element_kind_text(ElementKind k);   // "vertex", "edge"

// ---- Name table of namespace objects ----
// The text of a zero-sized token namespace object ("Scope", "Operator", ...).
enum class TokenNamespace : std::uint8_t {
  kScope,
  kOperator,
  kBarrier,
  kWithOptions,
  kPop,
  kSchemaMode,
  kBy,
  kDirection,
  kMerge,
  kOrder,
  kP,
  kPick,
  kProfileType,
  kCastPolicy,
  kSet,
  kColumn,
  kV,
};
std::string namespace_object_text(TokenNamespace ns);

// ---- Diagnostic forms (variant names) ----
std::string_view direction_diag(Direction d);      // "Out", "In", "Both"
std::string_view cardinality_diag(Cardinality c);  // "Single", "List", "Set"
std::string_view element_kind_diag(ElementKind k); // "Vertex", "Edge"
std::string_view schema_mode_diag(SchemaMode m);   // "None", "Open", "Closed"

// ---- Small composite texts ----
// "1 argument", "3 arguments", "at least 2 arguments".
std::string math_arity_text(bool at_least, std::uint32_t n);
// "vertex ids \"a\"..=\"f\"": an id range in store reports.
std::string id_range_text(ElementKind kind, std::string_view first, std::string_view last);

}  // namespace knotwarden::error
