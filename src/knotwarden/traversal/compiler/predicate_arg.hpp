// PredicateArg: a P / TextP predicate as a step call records it, with plain
// values as operands, and compile_predicate, which turns it into the runtime
// Predicate that a step holds (value/predicate/predicate.hpp). Both have the
// same variants in the same order, so variant k compiles to variant k.
//
// Value type; copies are deep apart from a compiled regular expression, which
// is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/predicate/compiled_pattern.hpp"
#include "knotwarden/value/predicate/gtype.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::compiler {

// The deepest nesting of and/or/not a predicate may have. A script can nest
// without bound (p = p.and(q) in a loop), so the combinators refuse to build
// anything deeper: no predicate tree is ever deep enough for a recursive
// walk (copying, destroying, compiling, testing) to exhaust the stack. The
// bound is fixed, so its error names no option a user could raise.
inline constexpr std::uint32_t kMaxPredicateDepth = 128;
inline constexpr std::string_view kMaxPredicateDepthKey = "predicate nesting";

class PredicateArg {
 public:
  // Eq .. Gte and the six text tests.
  static PredicateArg unary(value::PredicateKind kind, value::Value operand);
  static PredicateArg eq(value::Value v) { return unary(value::PredicateKind::kEq, std::move(v)); }
  static PredicateArg gt(value::Value v) { return unary(value::PredicateKind::kGt, std::move(v)); }
  static PredicateArg lt(value::Value v) { return unary(value::PredicateKind::kLt, std::move(v)); }
  static PredicateArg within(std::vector<value::Value> items);
  static PredicateArg without(std::vector<value::Value> items);
  // Inside, Outside, Between.
  static PredicateArg range(value::PredicateKind kind, value::Value low, value::Value high);
  static PredicateArg regex(value::CompiledPatternRef pattern, bool negated = false);
  static PredicateArg type_of(value::GType type);
  // The combinations fail with ResourceLimitExceeded naming
  // kMaxPredicateDepthKey when the result would nest deeper than
  // kMaxPredicateDepth.
  static Result<PredicateArg> and_(PredicateArg left, PredicateArg right);
  static Result<PredicateArg> or_(PredicateArg left, PredicateArg right);
  static Result<PredicateArg> not_(PredicateArg inner);

  value::PredicateKind kind() const { return kind_; }
  // One operand, the within/without list, or low then high.
  const std::vector<value::Value>& operands() const { return operands_; }
  const value::CompiledPatternRef& pattern() const { return pattern_; }
  const std::optional<value::GType>& type() const { return type_; }
  // Left then right for And/Or; the inner predicate for Not.
  const std::vector<PredicateArg>& children() const { return children_; }
  // The nesting depth: 1 for a leaf, one more than the deepest child.
  std::uint32_t depth() const { return depth_; }

 private:
  explicit PredicateArg(value::PredicateKind kind) : kind_(kind) {}

  value::PredicateKind kind_;
  std::vector<value::Value> operands_;
  value::CompiledPatternRef pattern_;
  std::optional<value::GType> type_;
  std::vector<PredicateArg> children_;
  std::uint32_t depth_ = 1;
};

// The operand of a recorded value: null, booleans, numbers (-0.0 as 0.0),
// strings and UUIDs as themselves; any other value as the string of its text
// form.
value::PredicateOperand predicate_operand_of(const value::Value& v);

// The runtime predicate of `arg` (never deeper than kMaxPredicateDepth, as
// the combinations refuse to build more). `arg` is not changed; regular
// expressions are shared.
Result<value::Predicate> compile_predicate(const PredicateArg& arg);

}  // namespace knotwarden::traversal::compiler
