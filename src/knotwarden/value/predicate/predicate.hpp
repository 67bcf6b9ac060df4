// Predicate: the runtime form of a P / TextP predicate of the traversal
// dialect (P.eq, P.within, TextP.containing, P.typeOf, ... and the
// combinations and / or / not), as the filter and branching steps hold it.
// Sits in the value area; evaluation is predicate_eval.hpp, the where() form
// with path labels and side effects where_predicate.hpp.
//
// A predicate owns its operands and children; only a compiled regular
// expression is shared (CompiledPatternRef). Copying is deep apart from that
// pattern. Copying, destroying, writing and testing walk the and / or / not
// tree with explicit stacks, so a tree of any depth built through this API
// is safe (the compiler bounds the depth of the ones scripts build).
// Not synchronised: a predicate is owned by one step, and steps cloned for
// other runs clone their predicates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/value/predicate/compiled_pattern.hpp"
#include "knotwarden/value/predicate/gtype.hpp"
#include "knotwarden/value/predicate/predicate_operand.hpp"

namespace knotwarden::value {

// The variants in tag order; the order is exchanged with the script layer.
enum class PredicateKind : std::uint8_t {
  kEq = 0,
  kNeq = 1,
  kLt = 2,
  kGt = 3,
  kLte = 4,
  kGte = 5,
  kWithin = 6,
  kWithout = 7,
  kInside = 8,
  kOutside = 9,
  kBetween = 10,
  kStartingWith = 11,
  kNotStartingWith = 12,
  kEndingWith = 13,
  kNotEndingWith = 14,
  kContaining = 15,
  kNotContaining = 16,
  kRegex = 17,
  kNotRegex = 18,
  kTypeOf = 19,
  kAnd = 20,
  kOr = 21,
  kNot = 22,
};

// Eq .. Gte: the leaves that compare one operand by order or equality.
inline bool is_comparison(PredicateKind k) { return k <= PredicateKind::kGte; }
// Neq, Without, NotStartingWith, NotEndingWith, NotContaining, NotRegex.
bool is_negated_leaf(PredicateKind k);

class Predicate {
 public:
  // Leaves with one operand: Eq .. Gte and the six text tests.
  static Predicate unary(PredicateKind kind, PredicateOperand operand);
  static Predicate eq(PredicateOperand o) { return unary(PredicateKind::kEq, std::move(o)); }
  static Predicate neq(PredicateOperand o) { return unary(PredicateKind::kNeq, std::move(o)); }
  static Predicate lt(PredicateOperand o) { return unary(PredicateKind::kLt, std::move(o)); }
  static Predicate gt(PredicateOperand o) { return unary(PredicateKind::kGt, std::move(o)); }
  static Predicate lte(PredicateOperand o) { return unary(PredicateKind::kLte, std::move(o)); }
  static Predicate gte(PredicateOperand o) { return unary(PredicateKind::kGte, std::move(o)); }
  // Within / Without with their list (possibly empty).
  static Predicate within(std::vector<PredicateOperand> items);
  static Predicate without(std::vector<PredicateOperand> items);
  // Inside / Outside / Between.
  static Predicate range(PredicateKind kind, PredicateOperand low, PredicateOperand high);
  // Regex / NotRegex.
  static Predicate regex(CompiledPatternRef pattern);
  static Predicate not_regex(CompiledPatternRef pattern);
  static Predicate type_of(GType type);
  static Predicate and_(Predicate left, Predicate right);
  static Predicate or_(Predicate left, Predicate right);
  static Predicate not_(Predicate inner);

  Predicate(const Predicate& other);
  Predicate& operator=(const Predicate& other);
  Predicate(Predicate&&) noexcept = default;
  Predicate& operator=(Predicate&&) noexcept = default;
  ~Predicate();

  PredicateKind kind() const { return kind_; }

  // Accessors; each valid only for the kinds named.
  const PredicateOperand& operand() const { return *std::get_if<0>(&payload_); }  // one-operand leaves
  const std::vector<PredicateOperand>& items() const { return *std::get_if<1>(&payload_); }  // Within, Without
  const PredicateOperand& low() const { return (*std::get_if<2>(&payload_))[0]; }  // Inside, Outside, Between
  const PredicateOperand& high() const { return (*std::get_if<2>(&payload_))[1]; }
  const CompiledPatternRef& pattern() const { return *std::get_if<3>(&payload_); }  // Regex, NotRegex
  const GType& type() const { return *std::get_if<4>(&payload_); }  // TypeOf
  const Predicate& left() const { return *(*std::get_if<5>(&payload_))[0]; }  // And, Or
  const Predicate& right() const { return *(*std::get_if<5>(&payload_))[1]; }
  const Predicate& inner() const { return **std::get_if<6>(&payload_); }  // Not

 private:
  using Range = std::array<PredicateOperand, 2>;
  using Pair = std::array<std::unique_ptr<Predicate>, 2>;
  using Payload = std::variant<PredicateOperand, std::vector<PredicateOperand>, Range,
                               CompiledPatternRef, GType, Pair, std::unique_ptr<Predicate>>;

  Predicate(PredicateKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  // The payload with its children left empty, for a copy to fill in.
  static Payload copy_payload_without_children(const Payload& p);
  // The children of a composite, empty after a move or during a copy.
  std::span<std::unique_ptr<Predicate>> children() noexcept;
  std::span<const std::unique_ptr<Predicate>> children() const noexcept;

  PredicateKind kind_;
  Payload payload_;
};

// The script form, e.g. P.gt(1).and(P.lt(5)).or(P.eq(9)); children are
// written without added parentheses, left child first.
std::string fmt_predicate(const Predicate& predicate);
void write_predicate(std::string& out, const Predicate& predicate);

// A deep copy; a compiled pattern is shared, not compiled again.
inline Predicate clone_predicate(const Predicate& p) { return Predicate(p); }

}  // namespace knotwarden::value
