// apply_operator: the one function through which fold(seed, Operator),
// sack(Operator), with_sack, with_side_effect and the merging of sacks during
// bulking combine two plain values. The accumulated value is the left operand,
// the new value the right one; both are consumed.
#pragma once

#include <expected>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {

// The operator's script name, also the name errors quote.
std::string_view operator_name(Operator op);

std::expected<value::Value, error::ValueOpError> apply_operator(Operator op, value::Value left,
                                                                value::Value right);

// sum, minus, mult and div.
std::expected<value::Value, error::ValueOpError> apply_arithmetic(Operator op,
                                                                  value::Value left,
                                                                  value::Value right);

// The OperatorFailed record with both operand descriptions.
error::ValueOpError operator_failed(Operator op, error::OperatorFailure kind,
                                    const value::Value& left, const value::Value& right);

}  // namespace knotwarden::traversal
