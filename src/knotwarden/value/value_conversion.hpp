// The passage of plain values into traversals, and the column extraction of
// select(Column.keys) / select(Column.values).
//
// A plain Value enters a traversal only through traverser_value_from_value
// (consuming) or traverser_value_from_value_ref (copying); both give the same
// result and never consult the graph. They fail only on a compressed string
// that does not decode (damaged_text_error): its text is unknown, and the empty
// text in its place would answer by(), JSON-path and column reads wrongly. Afterwards no trace of the
// plain value's special kinds is left: compressed text is plain text, and
// vertex and edge records are ordinary objects whose "id", "label", "_from"
// and "_to" are ordinary keys.
//
// Sits in the value area over Value and TraverserValue. Pure functions.
#pragma once

#include <cstdint>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Scalars become Computed values, lists Arrays, objects, records and maps
// Objects (keys converted too; keys that become equal merge, the first
// position and the last value winning).
Result<TraverserValue> traverser_value_from_value(Value&& v);
Result<TraverserValue> traverser_value_from_value_ref(const Value& v);

// The result of apply_column: the keys or values asked for, or the input
// handed back unchanged so that the caller can name its kind in an error.
struct ColumnOutcome {
  enum class Status : std::uint8_t { kExtracted, kNotApplicable };
  Status status;
  TraverserValue value;

  bool extracted() const noexcept { return status == Status::kExtracted; }
};

// Keys or values of a converted object or map, a record, a path (labels or
// values per step) or a single entry (its key or value itself).
// Fails only as the conversion above does.
Result<ColumnOutcome> apply_column(Column column, TraverserValue&& v);

// The keys or values of a plain object or map read in place (a stored
// property): the keys alone never read the values.
Result<TraverserValue> column_of_plain(Column column, const Value& plain);

}  // namespace knotwarden::value
