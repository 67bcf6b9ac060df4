// The value accumulator of the reducing steps: sum(), min(), max(), mean()
// and median() as barriers over a traverser stream, and the Scope.local forms
// that reduce the collection inside one traverser. Numbers stay 64-bit
// integers until a float takes part; min() and max() order one scalar kind at
// a time (numbers, strings, booleans or uuids) and refuse a second kind.
//
// Plain data for one reduction; nothing is kept between runs. Property values
// are read in place through the graph the run holds; a value is copied only
// when min() or max() keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class ColumnReads;
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

// The reducer kinds; the word names the step in messages.
enum class Reducer : std::uint8_t { kSum = 0, kMin = 1, kMax = 2, kMean = 3 };
std::string_view reducer_word(Reducer r);

// empty, an int64 or a float64.
struct NumericState {
  enum class Kind : std::uint8_t { kEmpty, kInt, kFloat };
  Kind kind = Kind::kEmpty;
  std::int64_t i = 0;
  double f = 0.0;

  bool empty() const { return kind == Kind::kEmpty; }
  // The state as a number value (a float zero as +0.0); none when empty.
  std::optional<value::Value> result() const;
};

// Combines `n` into the state by sum, min or max (`op`); an int64 sum that
// overflows fails with InvalidNumber naming `word` and `n`.
Status add_to_numeric_accumulator(NumericState& state, value::Number n, Reducer op,
                                  std::string_view word);

// `n` times `bulk` for sum(): a float is multiplied as a float; an int64
// product that overflows (or a bulk beyond int64) fails with InvalidNumber
// naming `word` and the unscaled value.
Result<value::Number> scale_by_bulk(value::Number n, std::uint64_t bulk, std::string_view word);

// The number a value carries: none for null (skip), else the number, else a
// CastException expecting "number" that carries the value's text and origin.
Result<std::optional<value::Number>> numeric_operand(const value::Value& v,
                                                     const error::ValueOrigin* origin);

// The number of a traverser value: a computed value as numeric_operand; a
// vertex or edge property through its element (a removed element or a missing
// property is a skip), read from the key's column where `columns` is given
// and the graph keeps one; any other kind a CastException naming the kind.
Result<std::optional<value::Number>> traverser_number(const graph::TraversalGraph* g,
                                                      const value::TraverserValue& v,
                                                      graph::ColumnReads* columns = nullptr);

// Where the plain value behind `v` was read, for error messages: the vertex
// a computed value remembers, or a property's key with its vertex or edge;
// none for anything else.
std::optional<error::ValueOrigin> operand_origin(const graph::TraversalGraph& g,
                                                 const value::TraverserValue& v);

// min() / max(): a numeric state or one held scalar of one kind.
class ExtremeAccumulator {
 public:
  explicit ExtremeAccumulator(bool is_max) : is_max_(is_max) {}

  Status add_value(const value::Value& v, const error::ValueOrigin* origin);
  // `columns` as for traverser_number.
  Status add_traverser_value(const graph::TraversalGraph* g, const value::TraverserValue& v,
                             graph::ColumnReads* columns = nullptr);
  // The held value, else the numeric state's value; none when empty.
  std::optional<value::Value> finish() &&;

 private:
  std::string_view word() const { return is_max_ ? "max" : "min"; }

  bool is_max_;
  NumericState numeric_;
  std::optional<value::Value> held_;
};

// One reducer and its state, fed one value at a time without bulk (the
// Scope.local forms: there mean() counts elements).
class ReduceAccumulator {
 public:
  explicit ReduceAccumulator(Reducer r) : reducer_(r), extreme_(r == Reducer::kMax) {}

  Status add_value(const value::Value& v, const error::ValueOrigin* origin);
  Status add_traverser_value(const graph::TraversalGraph* g, const value::TraverserValue& v);
  std::optional<value::Value> finish() &&;

 private:
  Status add_number(value::Number n);

  Reducer reducer_;
  NumericState numeric_;
  ExtremeAccumulator extreme_;
  double total_ = 0.0;
  std::uint64_t count_ = 0;
};

// A float result as stored: -0.0 becomes +0.0, NaN stays NaN.
double positive_zero(double x);

}  // namespace knotwarden::traversal::step
