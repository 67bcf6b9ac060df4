// Predicate tests on traverser values: the scalar view and text of a
// traverser value (read through the graph for element properties, ids and
// labels), compare_with_operand, and test_predicate with the path-label form
// of Eq. Built on predicate_eval.hpp; the graph is reached through
// PredicateContext.
#pragma once

#include <cstdint>
#include <optional>

#include "knotwarden/value/predicate/predicate_context.hpp"
#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::value {

// A traverser value under test, with the traverser's path (kNoPath for
// none). Borrows the context and the value for the duration of one test.
class TraverserSubject final : public PredicateSubject {
 public:
  TraverserSubject(const PredicateContext& ctx, const TraverserValue& value,
                   PathRef path = kNoPath)
      : ctx_(ctx), value_(value), path_(path) {}

  Result<ScalarView> scalar_view() const override;
  Result<std::optional<TextView>> text() const override;
  bool is_structured() const override;
  Result<bool> matches_type(const GType& type) const override;
  Result<std::optional<bool>> eq_by_path_label(std::string_view label) const override;

 private:
  const PredicateContext& ctx_;
  const TraverserValue& value_;
  PathRef path_;
};

// The order of a traverser value against an operand.
Result<OperandOrder> compare_with_operand(const PredicateContext& ctx, const TraverserValue& value,
                                          const PredicateOperand& operand);

// The text the text predicates match (traverser_value_text): a string, a
// decoded compressed string, an element's id or first label, a stored
// string property; none for everything else.
Result<std::optional<TextView>> traverser_value_text(const PredicateContext& ctx,
                                                     const TraverserValue& value);

// Equality of two traverser values as where() and labelled comparisons see
// them: two values that stand for plain values (computed values, the values
// values() yields, id() and label() tokens, JSON-path values) are equal when
// their plain values are, wherever they came from; anything else compares
// as traverser_value_eq does (elements and properties by identity).
Result<bool> traverser_values_equal(const PredicateContext& ctx, const TraverserValue& a,
                                    const TraverserValue& b);

// The full test of a predicate against a traverser value. With `path_labels`
// on, Eq / Neq with a string operand compare with the value the path carries
// under that label, else a vertex by its id.
Result<bool> test_predicate(const Predicate& predicate, const PredicateContext& ctx,
                            const TraverserValue& value, PathRef path, bool path_labels);

}  // namespace knotwarden::value
