// Predicate evaluation: tests a Predicate against the value of a traverser,
// a plain value, or the label set of an element. Filter and branching steps
// (has, is, has_label, choose, all / any, ...) and the where() evaluation
// call it.
//
// The value under test is seen through PredicateSubject, which answers the
// questions the leaves ask (scalar view, text, type, path labels); one
// implementation covers plain values here, the traverser-value one reads the
// graph through the run's access. Nothing here changes what it reads.
// Not comparable is never an error: unlike kinds make order tests false and
// equality false. Errors come only from graph reads (ids of removed
// elements, resolution) and end the whole test.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/predicate/operand_compare.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// The value under test, as the predicate leaves query it. Implementations
// are made per test and may cache what they compute.
class PredicateSubject {
 public:
  virtual ~PredicateSubject() = default;

  // The view compared with operands (compare_with_operand).
  virtual Result<ScalarView> scalar_view() const = 0;
  // The text the text predicates and regexes match; none when there is none.
  virtual Result<std::optional<TextView>> text() const = 0;
  // References, paths, records, objects, entries, arrays, schemas and graphs:
  // Regex is false and NotRegex true for them without further work.
  virtual bool is_structured() const = 0;
  // The typeOf test.
  virtual Result<bool> matches_type(const GType& type) const = 0;
  // The path-label form of Eq, asked only when the caller turned it on and
  // the operand is a string: the answer when the traverser's path carries the
  // label (or the value is a vertex, compared by id); none to fall back to
  // the plain comparison.
  virtual Result<std::optional<bool>> eq_by_path_label(std::string_view label) const {
    (void)label;
    return std::optional<bool>();
  }
};

// A plain value (a computed traverser value); no path, never fails.
class ValueSubject final : public PredicateSubject {
 public:
  explicit ValueSubject(const Value& v) : value_(v) {}
  Result<ScalarView> scalar_view() const override;
  Result<std::optional<TextView>> text() const override;
  bool is_structured() const override { return false; }
  Result<bool> matches_type(const GType& type) const override;

 private:
  const Value& value_;
};

// The three-way comparison of a subject with an operand.
Result<OperandOrder> compare_subject_with_operand(const PredicateSubject& subject,
                                                  const PredicateOperand& operand);

// The full test of a predicate tree. With `path_labels` on, Eq / Neq with a
// string operand first ask the subject's path-label form.
Result<bool> test_predicate(const Predicate& predicate, const PredicateSubject& subject,
                            bool path_labels);

// A plain value tested as a computed traverser value with no path. Fails only
// on a compressed string that does not decode (damaged_text_error).
Result<bool> test_predicate_on_value(const Predicate& predicate, const Value& value);

// The label-set test of an element with several labels: a negated leaf must
// hold for every label (true for none), any other leaf for some label (false
// for none); and / or / not combine the leaves' answers.
bool test_predicate_on_labels(const Predicate& predicate, std::span<const std::string_view> labels);

}  // namespace knotwarden::value
