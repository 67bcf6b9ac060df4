/*
 * Evaluates a predicate tree in two layers: fold_predicate_tree walks the and / or / not nodes,
 * and Evaluator answers a single leaf by asking the PredicateSubject for a scalar view, a text or
 * a type. Order, equality and range leaves all go through one three-way comparison, so an
 * incomparable pair simply satisfies none of them. Negated leaves run the positive test and flip
 * its answer, while an error passes through unflipped and ends the fold. Label sets reuse the same
 * fold, but their leaf callback tests the leaf against one label after another and returns a
 * single answer for the set.
 */
#include "knotwarden/value/predicate/predicate_eval.hpp"

#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::value {
namespace {

bool is_less(OperandOrder o) { return o == OperandOrder::kLess; }
bool is_greater(OperandOrder o) { return o == OperandOrder::kGreater; }
bool is_equal(OperandOrder o) { return o == OperandOrder::kEqual; }

// Flips an answer but hands an error on untouched, so a failed read never turns into a true
// negated leaf.
Result<bool> negate(Result<bool> r) {
  if (!r) return r;
  return !*r;
}

// Tests the and / or / not tree above the leaves with an explicit stack, so
// that a tree of any depth is tested without recursion. `leaf(p)` tests one
// leaf; and / or short-circuit left to right as && and || do, and the first
// error ends the test.
template <typename Leaf>
Result<bool> fold_predicate_tree(const Predicate& root, Leaf&& leaf) {
  // Composites entered, each with whether its right child is under way.
  std::vector<std::pair<const Predicate*, bool>> entered;
  // The leaf to test next, or null while a finished result is being carried up through the entered
  // composites.
  const Predicate* next = &root;
  for (;;) {
    while (next->kind() == PredicateKind::kAnd || next->kind() == PredicateKind::kOr ||
           next->kind() == PredicateKind::kNot) {
      // Goes down to the leftmost leaf, recording the composites passed on the way; their right
      // children are visited only if the left answer demands it.
      entered.emplace_back(next, false);
      next = next->kind() == PredicateKind::kNot ? &next->inner() : &next->left();
    }
    KW_ASSIGN_OR_RETURN(bool result, leaf(*next));
    next = nullptr;
    // Climbs with the result of the finished child until some composite needs its right child or
    // the stack is empty. For or(and(gt 1, lt 5), eq 9) at 7: gt gives true, so the and asks lt,
    // which gives false; the and is popped with false, the or asks eq, gets false, and that is the
    // answer.
    while (next == nullptr) {
      if (entered.empty()) return result;
      auto& [node, right_under_way] = entered.back();
      const PredicateKind kind = node->kind();
      if (kind == PredicateKind::kNot) {
        result = !result;
      } else if (!right_under_way && result == (kind == PredicateKind::kAnd)) {
        // The left child leaves the answer open: the right one gives it.
        right_under_way = true;
        next = &node->right();
        continue;
      }
      // The result now stands for the whole composite: a flipped not, a left answer that decided
      // it (false for and, true for or), or the right child's answer.
      entered.pop_back();
    }
  }
}

// One test of a predicate tree against one subject. The scalar view is
// computed at most once and shared by every comparison leaf of the tree.
class Evaluator {
 public:
  Evaluator(const PredicateSubject& s, bool path_labels) : s_(s), path_labels_(path_labels) {}

  Result<bool> test(const Predicate& p) {
    // Expects a leaf. The switch names the composites too, but only to leave it, because their
    // children are the fold's business.
    switch (p.kind()) {
      case PredicateKind::kEq:
        return test_eq(p.operand());
      case PredicateKind::kNeq:
        return negate(test_eq(p.operand()));
      case PredicateKind::kLt:
      case PredicateKind::kGt:
      case PredicateKind::kLte:
      case PredicateKind::kGte: {
        KW_ASSIGN_OR_RETURN(const OperandOrder o, compare(p.operand()));
        switch (p.kind()) {
          case PredicateKind::kLt: return is_less(o);
          case PredicateKind::kGt: return is_greater(o);
          // Spelled as less or equal, not as "not greater": an incomparable pair such as 1 and NaN
          // is not greater either, yet lte must be false for it.
          case PredicateKind::kLte: return is_less(o) || is_equal(o);
          default: return is_greater(o) || is_equal(o);
        }
      }
      case PredicateKind::kWithin:
        return test_within(p.items());
      case PredicateKind::kWithout:
        return negate(test_within(p.items()));
      case PredicateKind::kInside: {
        KW_ASSIGN_OR_RETURN(const OperandOrder lo, compare(p.low()));
        // Both bounds are exclusive, and the second is compared only once the first holds.
        if (!is_greater(lo)) return false;
        KW_ASSIGN_OR_RETURN(const OperandOrder hi, compare(p.high()));
        return is_less(hi);
      }
      case PredicateKind::kOutside: {
        KW_ASSIGN_OR_RETURN(const OperandOrder lo, compare(p.low()));
        // Needs a real less or greater, so outside(1, 3) is false for the text 'x' and is not the
        // plain negation of between.
        if (is_less(lo)) return true;
        KW_ASSIGN_OR_RETURN(const OperandOrder hi, compare(p.high()));
        return is_greater(hi);
      }
      case PredicateKind::kBetween: {
        KW_ASSIGN_OR_RETURN(const OperandOrder lo, compare(p.low()));
        // The low bound is included and the high one is not: between(1, 3) accepts 1 and rejects
        // 3.
        if (!is_greater(lo) && !is_equal(lo)) return false;
        KW_ASSIGN_OR_RETURN(const OperandOrder hi, compare(p.high()));
        return is_less(hi);
      }
      case PredicateKind::kStartingWith:
      case PredicateKind::kEndingWith:
      case PredicateKind::kContaining:
        return test_text(p.kind(), p.operand());
      case PredicateKind::kNotStartingWith:
        return negate(test_text(PredicateKind::kStartingWith, p.operand()));
      case PredicateKind::kNotEndingWith:
        return negate(test_text(PredicateKind::kEndingWith, p.operand()));
      case PredicateKind::kNotContaining:
        return negate(test_text(PredicateKind::kContaining, p.operand()));
      case PredicateKind::kRegex:
        return test_regex(*p.pattern());
      case PredicateKind::kNotRegex:
        return negate(test_regex(*p.pattern()));
      case PredicateKind::kTypeOf:
        return s_.matches_type(p.type());
      case PredicateKind::kAnd:
      case PredicateKind::kOr:
      case PredicateKind::kNot:
        break;  // composites: fold_predicate_tree
    }
    return false;
  }

 private:
  // Computes the scalar view on first use, so a tree holding only text, regex or type leaves never
  // asks for it. The returned pointer refers into this evaluator and must not outlive it. An error
  // is not cached, which costs nothing because the fold stops there.
  Result<const ScalarView*> view() {
    if (!view_) {
      KW_ASSIGN_OR_RETURN(ScalarView v, s_.scalar_view());
      view_.emplace(std::move(v));
    }
    return &*view_;
  }

  Result<OperandOrder> compare(const PredicateOperand& operand) {
    KW_ASSIGN_OR_RETURN(const ScalarView* v, view());
    return compare_view_with_operand(*v, operand);
  }

  Result<bool> test_eq(const PredicateOperand& operand) {
    if (path_labels_) {
      // Only a string operand can name a path label; other operands go straight to the value
      // comparison. An empty answer from the subject also falls through to it.
      if (const ShortString* label = operand.as_string()) {
        KW_ASSIGN_OR_RETURN(const std::optional<bool> by_label,
                            s_.eq_by_path_label(label->view()));
        if (by_label) return *by_label;
      }
    }
    KW_ASSIGN_OR_RETURN(const OperandOrder o, compare(operand));
    return is_equal(o);
  }

  Result<bool> test_within(const std::vector<PredicateOperand>& items) {
    if (items.empty()) return false;  // nothing to compare, so nothing to read
    KW_ASSIGN_OR_RETURN(const ScalarView* v, view());
    for (const PredicateOperand& item : items) {
      if (is_equal(compare_view_with_operand(*v, item))) return true;
    }
    return false;
  }

  Result<bool> test_text(PredicateKind kind, const PredicateOperand& operand) {
    const ShortString* pattern = operand.as_string();
    // A pattern that is not a string matches nothing, and the subject's text is not read. The
    // negated forms therefore hold: starting_with(5) on '5' is false, not_starting_with(5) is
    // true.
    if (pattern == nullptr) return false;
    KW_ASSIGN_OR_RETURN(const std::optional<TextView> text, s_.text());
    if (!text) return false;
    switch (kind) {
      case PredicateKind::kStartingWith: return text_starts_with(pattern->view(), text->get());
      case PredicateKind::kEndingWith: return text_ends_with(pattern->view(), text->get());
      default: return text_contains(pattern->view(), text->get());
    }
  }

  Result<bool> test_regex(const CompiledPattern& pattern) {
    // Decided before text() is called, so a structured subject does not have to produce a text.
    if (s_.is_structured()) return false;
    KW_ASSIGN_OR_RETURN(const std::optional<TextView> text, s_.text());
    if (!text) return false;
    return pattern.search(text->get());
  }

  // Borrowed; the subject must outlive the evaluator.
  const PredicateSubject& s_;
  const bool path_labels_;
  std::optional<ScalarView> view_;
};

}  // namespace

Result<ScalarView> ValueSubject::scalar_view() const { return scalar_view_of_value(value_); }

Result<std::optional<TextView>> ValueSubject::text() const { return text_of_computed_value(value_); }

Result<bool> ValueSubject::matches_type(const GType& type) const {
  // A plain value is never a graph element, so the element types are ruled out before a property
  // type is derived. Neither the view nor the text is used, hence a damaged compressed string
  // still has a type.
  if (type.as_element() != nullptr) return false;
  const std::optional<PropertyType> t = property_type_of(value_);
  return t.has_value() && gtype_matches(type, *t);
}

Result<OperandOrder> compare_subject_with_operand(const PredicateSubject& subject,
                                                  const PredicateOperand& operand) {
  KW_ASSIGN_OR_RETURN(const ScalarView view, subject.scalar_view());
  return compare_view_with_operand(view, operand);
}

Result<bool> test_predicate(const Predicate& p, const PredicateSubject& s, bool path_labels) {
  // One evaluator serves the whole tree, which lets its leaves share the cached view.
  Evaluator evaluator(s, path_labels);
  return fold_predicate_tree(p, [&evaluator](const Predicate& leaf) { return evaluator.test(leaf); });
}

Result<bool> test_predicate_on_value(const Predicate& predicate, const Value& value) {
  return test_predicate(predicate, ValueSubject(value), false);
}

namespace {

// One label seen as a computed string.
class LabelSubject final : public PredicateSubject {
 public:
  // Keeps a view only, so the label's characters must outlive the subject.
  explicit LabelSubject(std::string_view label) : label_(label) {}
  Result<ScalarView> scalar_view() const override {
    return ScalarView::text(TextView::borrowed(label_));
  }
  Result<std::optional<TextView>> text() const override {
    return std::optional<TextView>(TextView::borrowed(label_));
  }
  bool is_structured() const override { return false; }
  Result<bool> matches_type(const GType& type) const override {
    return gtype_matches(type, PropertyType::scalar(PropertyTypeKind::String));
  }

 private:
  std::string_view label_;
};

// A leaf over every label: a negated leaf must hold for each, any other for
// one of them; a label the leaf cannot test does not hold.
bool test_leaf_on_labels(const Predicate& p, std::span<const std::string_view> labels) {
  // Also the answer for an empty label set, where the loop never runs: neq(a) is true there and
  // eq(a) false.
  const bool every = is_negated_leaf(p.kind());
  for (const std::string_view label : labels) {
    const Result<bool> r = test_predicate(p, LabelSubject(label), false);
    const bool holds = r.has_value() && *r;
    if (every && !holds) return false;
    if (!every && holds) return true;
  }
  return every;
}

}  // namespace

bool test_predicate_on_labels(const Predicate& predicate, std::span<const std::string_view> labels) {
  // Leaves never fail here, so neither does the fold.
  return *fold_predicate_tree(predicate, [labels](const Predicate& leaf) -> Result<bool> {
    // Each leaf is settled over the whole set before the tree combines it, so eq(a).and(eq(b)) is
    // true on {a, b} although no single label equals both.
    return test_leaf_on_labels(leaf, labels);
  });
}

}  // namespace knotwarden::value
