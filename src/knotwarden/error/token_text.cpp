/*
 * Turns token enums into text by using the enum's number as an index into a constant table, so
 * each table must list its entries in the order of its enum. Enums with a second, developer-facing
 * form have a parallel table, read by the matching _diag function, and both tables must change
 * together when an enumerator is added. The two functions at the end compose longer phrases, one
 * of them from these texts.
 */
#include "knotwarden/error/token_text.hpp"

#include <array>

#include "knotwarden/base/enum_text.hpp"
#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

namespace {

// The array sizes are written out: a surplus entry fails to compile, but a missing one compiles
// and leaves an empty view at the end of the table.
constexpr std::array<std::string_view, 3> kDirection = {"OUT", "IN", "BOTH"};
constexpr std::array<std::string_view, 3> kDirectionDiag = {"Out", "In", "Both"};
constexpr std::array<std::string_view, 3> kCardinality = {"single", "list", "set"};
constexpr std::array<std::string_view, 3> kCardinalityDiag = {"Single", "List", "Set"};
constexpr std::array<std::string_view, 4> kMerge = {"onCreate", "onMatch", "outV", "inV"};
constexpr std::array<std::string_view, 2> kScope = {"global", "local"};
constexpr std::array<std::string_view, 2> kColumn = {"keys", "values"};
constexpr std::array<std::string_view, 4> kPop = {"first", "last", "all", "mixed"};
constexpr std::array<std::string_view, 1> kBarrier = {"normSack"};
constexpr std::array<std::string_view, 11> kOperator = {
    "sum", "minus", "mult", "div", "max", "min", "assign", "and", "or", "addAll", "sumLong"};
// These entries already contain their prefix, unlike the bare names above, so a caller that adds
// "Order." would print it twice.
constexpr std::array<std::string_view, 3> kOrder = {"Order.asc", "Order.desc", "Order.shuffle"};
constexpr std::array<std::string_view, 10> kWithOptions = {
    "WithOptions.tokens", "WithOptions.none",   "WithOptions.ids",     "WithOptions.labels",
    "WithOptions.keys",   "WithOptions.values", "WithOptions.all",     "WithOptions.indexer",
    "WithOptions.list",   "WithOptions.map"};
constexpr std::array<std::string_view, 2> kElementKind = {"vertex", "edge"};
constexpr std::array<std::string_view, 2> kElementKindDiag = {"Vertex", "Edge"};
// Follows TokenNamespace, not the order of the tables above: kPick is number 11 and selects
// "Pick".
constexpr std::array<std::string_view, 17> kNamespace = {
    "Scope", "Operator", "Barrier", "WithOptions", "Pop",        "SchemaMode",
    "By",    "Direction", "Merge", "Order",       "P",          "Pick",
    "ProfileType", "CastPolicy", "Set", "Column", "V"};

}  // namespace

// The views returned here and below refer to string literals, so callers may keep them for the
// life of the program.
std::string_view direction_text(Direction d) { return base::enum_text(kDirection, d); }
std::string_view cardinality_text(Cardinality c) { return base::enum_text(kCardinality, c); }
std::string_view merge_text(Merge m) { return base::enum_text(kMerge, m); }
std::string_view scope_text(Scope s) { return base::enum_text(kScope, s); }
std::string_view column_text(Column c) { return base::enum_text(kColumn, c); }
std::string_view pop_text(Pop p) { return base::enum_text(kPop, p); }
std::string_view barrier_text(Barrier b) { return base::enum_text(kBarrier, b); }
std::string_view operator_text(Operator o) { return base::enum_text(kOperator, o); }
std::string_view order_text(Order o) { return base::enum_text(kOrder, o); }
std::string_view with_options_text(WithOptions w) { return base::enum_text(kWithOptions, w); }
std::string_view element_kind_text(ElementKind k) { return base::enum_text(kElementKind, k); }

std::string_view schema_mode_text(SchemaMode m) {
  static constexpr std::array<std::string_view, 3> kText = {"SchemaMode.none", "SchemaMode.open",
                                                            "SchemaMode.closed"};
  return base::enum_text(kText, m);
}

// Copies the table entry into a string that the caller owns, so unlike the view functions it may
// allocate.
std::string namespace_object_text(TokenNamespace ns) { return std::string(base::enum_text(kNamespace, ns)); }

std::string_view direction_diag(Direction d) { return base::enum_text(kDirectionDiag, d); }
std::string_view cardinality_diag(Cardinality c) { return base::enum_text(kCardinalityDiag, c); }
std::string_view element_kind_diag(ElementKind k) { return base::enum_text(kElementKindDiag, k); }
std::string_view schema_mode_diag(SchemaMode m) {
  static constexpr std::array<std::string_view, 3> kDiag = {"None", "Open", "Closed"};
  return base::enum_text(kDiag, m);
}

// The lower-bound form is chosen before the singular is considered: (true, 2) gives "at least 2
// arguments", (false, 1) gives "1 argument" and (false, 0) gives "0 arguments".
std::string math_arity_text(bool at_least, std::uint32_t n) {
  if (at_least) return internal::cat("at least ", internal::dec(n), " arguments");
  if (n == 1) return "1 argument";
  return internal::cat(internal::dec(n), " arguments");
}

// Uses the lower-case text form of the kind, not the diagnostic one. The two ends are printed in
// the order given, without being compared, so the caller must pass the lower id first.
std::string id_range_text(ElementKind kind, std::string_view first, std::string_view last) {
  return internal::cat(element_kind_text(kind), " ids ", diag_quote(first), "..=",
                       diag_quote(last));
}

}  // namespace knotwarden::error
