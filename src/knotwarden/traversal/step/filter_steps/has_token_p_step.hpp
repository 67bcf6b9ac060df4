// has_id(P), has_label(P) and has_key(P) (HasTokenPStep; entries
// "has_id_p", "has_label_p", "has_key_p"): test an element's id, its labels
// or property keys against a predicate. Ids, labels and keys are text, so
// the step tests a copy of the predicate whose number operands became their
// text (text_operand_predicate); the predicate as written stays for the
// script form. Labels and keys are offered as a set (a negated leaf must
// hold for every text, any other leaf for one).
//
// An id compared with a number by order can never hold (ids order as text):
// the step then refuses every traverser with the fix written out.
//
// Immutable once built; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::traversal::step {

// A copy of `p` whose number operands are text (1 gives "1", 1.0 gives
// "1.0"): always in eq/neq/within/without; in order comparisons, ranges and
// text tests only with `keep_order_numbers` off. Regex matchers are shared.
value::Predicate text_operand_predicate(const value::Predicate& p, bool keep_order_numbers);
// Whether an order comparison or range (lt .. gte, inside, outside, between)
// anywhere in `p` has a number operand.
bool has_numeric_order_operand(const value::Predicate& p);

class HasTokenPStep final : public FilterStep {
 public:
  enum class Token : std::uint8_t { kId = 0, kLabel = 1, kKey = 2 };

  HasTokenPStep(Token token, value::Predicate predicate);
  HasTokenPStep(const HasTokenPStep& other);

  static StepId step_id(Token token);
  static std::string_view entry_name(Token token) { return step_id_name(step_id(token)); }

  // has_id(P...), has_label(P...), has_key(P...) with the predicate as written.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasTokenPStep>(*this);
  }

 private:
  std::optional<Error> numeric_id_error() const;

  Token token_;
  value::Predicate predicate_;
  value::Predicate tested_;
};

}  // namespace knotwarden::traversal::step
