/*
 * Reduces plain values to scalar views and orders those views against predicate operands. A caller
 * first makes a view with scalar_view_of_value, where damaged compressed text surfaces as an
 * error, and then passes it to compare_view_with_operand, which cannot report one and answers
 * kNotComparable for mismatched kinds.
 */
#include "knotwarden/value/predicate/operand_compare.hpp"

#include <cmath>

#include "knotwarden/value/compressed.hpp"

namespace knotwarden::value {
namespace {

// Uses operator< alone, so two values that are unordered would come out as equal; NaN must be
// filtered out before the call.
template <typename T>
OperandOrder order_of(const T& a, const T& b) {
  if (a < b) return OperandOrder::kLess;
  if (b < a) return OperandOrder::kGreater;
  return OperandOrder::kEqual;
}

OperandOrder compare_numbers(const Number& value, const Number& operand) {
  // Integers stay out of the double path because doubles lose precision above 2^53:
  // 9007199254740993 and 9007199254740992 differ here, but would be equal after conversion.
  if (value.is_int() && operand.is_int()) return order_of(value.int_value(), operand.int_value());
  const double a = value.to_double();
  const double b = operand.to_double();
  if (std::isnan(a) || std::isnan(b)) return OperandOrder::kNotComparable;
  return order_of(a, b);
}

}  // namespace

OperandOrder compare_view_with_operand(const ScalarView& view, const PredicateOperand& operand) {
  using K = ScalarView::Kind;
  switch (view.kind()) {
    // A view with nothing comparable does not equal even a null operand.
    case K::kNone:
      return OperandOrder::kNotComparable;
    case K::kNull:
      return operand.is_null() ? OperandOrder::kEqual : OperandOrder::kNotComparable;
    case K::kBool:
      if (const auto b = operand.as_bool()) return order_of(view.boolean(), *b);
      return OperandOrder::kNotComparable;
    case K::kNumber:
      if (const Number* n = operand.as_number()) return compare_numbers(view.number(), *n);
      return OperandOrder::kNotComparable;
    case K::kText:
      // string_view compares as unsigned bytes (char_traits<char>::compare is
      // memcmp), a proper prefix first.
      if (const ShortString* s = operand.as_string()) {
        const int c = view.text().compare(s->view());
        return c < 0 ? OperandOrder::kLess : c > 0 ? OperandOrder::kGreater : OperandOrder::kEqual;
      }
      return OperandOrder::kNotComparable;
    case K::kUuid:
      if (const auto u = operand.as_uuid()) return order_of(view.uuid(), *u);
      return OperandOrder::kNotComparable;
  }
  return OperandOrder::kNotComparable;
}

Result<std::optional<TextView>> text_of_computed_value(const Value& value) {
  if (const ShortString* s = value.as_string()) return TextView::borrowed(s->view());
  if (const CompressedText* c = value.as_compressed()) {
    auto plain = decompress_property_text(*c);
    if (!plain) return fail(damaged_text_error(plain.error()));
    // The decoded text is a local of this function, so the view has to own it; a borrowed view
    // would dangle on return.
    return TextView::owned(plain->str());
  }
  // No text is a success with an empty optional, so a number or a null is not an error for the
  // text predicates.
  return std::optional<TextView>();
}

Result<ScalarView> scalar_view_of_value(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return ScalarView::null();
    case ValueKind::String: return ScalarView::text(TextView::borrowed(value.as_string()->view()));
    case ValueKind::Compressed: {
      // Decoded here rather than through text_of_computed_value: moving the
      // text out of that optional trips GCC's maybe-uninitialized at -O3.
      auto plain = decompress_property_text(*value.as_compressed());
      if (!plain) return fail(damaged_text_error(plain.error()));
      return ScalarView::text(TextView::owned(plain->str()));
    }
    case ValueKind::Number: return ScalarView::number(*value.as_number());
    case ValueKind::Bool: return ScalarView::boolean(*value.as_bool());
    case ValueKind::Uuid: return ScalarView::uuid(*value.as_uuid());
    // Collections and records become a view that compares with nothing, rather than a failure.
    default: return ScalarView::none();
  }
}

}  // namespace knotwarden::value
